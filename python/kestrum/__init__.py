"""Kestrum: a distributed, tiered cache for the key-value attention blocks of LLM inference."""
