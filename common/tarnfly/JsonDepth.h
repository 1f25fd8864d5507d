#pragma once

// How deep a JSON text's arrays and objects nest, counted on the text, outside strings,
// before anything is built: copying or destroying a value nested 100,000 deep recurses
// once per level and overflows the stack, so such a text must never become a value.
// Plain C++ with no library behind it, for every program of the project that reads JSON
// from outside (the app, the tunnel, the system-proxy state).

#include <string_view>

namespace tarnfly {

inline bool jsonDepthWithin(std::string_view text, int maxDepth)
{
    int depth = 0;
    bool inString = false;
    bool escaped = false;
    for (const char c : text) {
        if (inString) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inString = false;
            continue;
        }
        switch (c) {
        case '"':
            inString = true;
            break;
        case '[':
        case '{':
            if (++depth > maxDepth)
                return false;
            break;
        case ']':
        case '}':
            --depth;
            break;
        default:
            break;
        }
    }
    return true;
}

} // namespace tarnfly
