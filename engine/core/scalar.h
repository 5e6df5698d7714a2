// Small scalar helpers shared by the engine's stages.
#pragma once

// smoothstep (3 − 2u)·u² of u clamped to 0..1; NaN reads as 0.
inline double smooth_unit(double u) {
    if (!(u > 0.0)) return 0.0;
    if (u >= 1.0) return 1.0;
    return (3.0 - 2.0 * u) * u * u;
}
