// The two shaping curves of the engine's soft masks.
//
// ramp(x, a, b): 0 up to a, 1 from b, linear between; both ends are tested
// explicitly, so a value exactly at an end gives exactly 0 or 1.
// smoothstep(u) = (3 - 2u) u^2, for u in 0..1 (callers clamp first).
#pragma once

inline double smoothstep(double u) { return (3.0 - 2.0 * u) * u * u; }

inline double ramp(double x, double a, double b) {
    if (x <= a) return 0.0;
    if (x >= b) return 1.0;
    return (x - a) / (b - a);
}
