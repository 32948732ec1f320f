/*
 * Maps a tier kind to its fixed name; a value outside the enumerators gives "Unknown" instead of
 * failing.
 */
#include "kestrum/tier/tier_class.hpp"

namespace kestrum::tier {

std::string_view to_string(TierClass c) {
    switch (c) {
        case TierClass::LocalDram: return "LocalDram";
        case TierClass::RemoteDram: return "RemoteDram";
        case TierClass::SharedFs: return "SharedFs";
    }
    return "Unknown";
}

}  // namespace kestrum::tier
