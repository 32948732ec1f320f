/*
 * Builds payloads from memory pieces and reads them back as one run of bytes. The constructors set
 * up what the readers rely on: no piece is empty, size_ is the sum of the piece lengths, and keep_
 * holds the memory that the pieces point into.
 */
#include "daemon/payload.hpp"

#include <algorithm>
#include <cstring>

namespace kestrum::daemon {

Payload::Payload(Bytes bytes) {
    if (bytes.empty()) return;
    // The buffer moves to its final shared place before the piece is made, so the piece points
    // into memory that keep_ owns.
    auto owned = std::make_shared<const Bytes>(std::move(bytes));
    pieces_.emplace_back(owned->data(), owned->size());
    size_ = owned->size();
    keep_ = std::move(owned);
}

Payload::Payload(std::vector<Piece> pieces, std::shared_ptr<const void> keep) : keep_(std::move(keep)) {
    std::erase_if(pieces, [](Piece p) { return p.empty(); });
    pieces_ = std::move(pieces);
    for (auto p : pieces_) size_ += p.size();
}

std::vector<transport::MemRegion> Payload::regions() const {
    std::vector<transport::MemRegion> out;
    out.reserve(pieces_.size());
    for (auto p : pieces_) out.push_back(transport::MemRegion{reinterpret_cast<std::uint64_t>(p.data()), p.size()});
    return out;
}

void Payload::copy_out(std::size_t offset, std::span<std::uint8_t> dst) const {
    std::size_t at = 0;  // payload offset of the current piece
    std::size_t done = 0;
    for (auto p : pieces_) {
        if (done == dst.size()) return;
        const std::size_t end = at + p.size();
        const std::size_t from = offset + done;
        // A piece that ends before the wanted offset is skipped. With pieces of 4 and 6 bytes,
        // offset 5 and a 3-byte dst, the first is passed over and the second gives 3 bytes from
        // its index 1.
        if (from < end) {
            const std::size_t n = std::min(end - from, dst.size() - done);
            std::memcpy(dst.data() + done, p.data() + (from - at), n);
            done += n;
        }
        at = end;
    }
    std::fill(dst.begin() + static_cast<std::ptrdiff_t>(done), dst.end(), std::uint8_t{0});
}

Bytes Payload::to_bytes(std::size_t size) const {
    // A size smaller than the payload never cuts it short.
    const std::size_t total = std::max(size, size_);
    Bytes out;
    out.reserve(total);
    for (auto p : pieces_) out.insert(out.end(), p.begin(), p.end());
    out.resize(total, 0);
    return out;
}

bool Payload::operator==(const Payload& other) const {
    if (size_ != other.size_) return false;
    // Walks both piece lists at once.
    std::size_t i = 0, j = 0, a = 0, b = 0;
    // Compares the longest stretch that both current pieces still have: 3 + 5 bytes against 8
    // takes two steps, 3 then 5. Equal totals make both lists run out together, so how the bytes
    // are split does not matter.
    while (i < pieces_.size() && j < other.pieces_.size()) {
        const auto& p = pieces_[i];
        const auto& q = other.pieces_[j];
        const std::size_t n = std::min(p.size() - a, q.size() - b);
        if (std::memcmp(p.data() + a, q.data() + b, n) != 0) return false;
        a += n;
        b += n;
        if (a == p.size()) ++i, a = 0;
        if (b == q.size()) ++j, b = 0;
    }
    return true;
}

}  // namespace kestrum::daemon
