// Union-find over numbered runs in which every link points to a lower
// number: a set's root is its lowest member, whatever order the joins come
// in, so a labelling built on it does not depend on how the work was split.
#pragma once

#include <cstdint>

// Root of x, halving the path on the way (every shortcut also points lower).
inline int32_t run_find_root(int32_t* parent, int32_t x) {
    while (parent[x] != x) {
        parent[x] = parent[parent[x]];
        x = parent[x];
    }
    return x;
}

// Joins the sets of a and b under the lower root.
inline void run_unite(int32_t* parent, int32_t a, int32_t b) {
    a = run_find_root(parent, a);
    b = run_find_root(parent, b);
    if (a < b)
        parent[b] = a;
    else if (b < a)
        parent[a] = b;
}
