#include "run/signal_math.h"

#include <cmath>

namespace mphost {

double sinTurns(double x) {
    // Into [-0.5, 0.5) turns, then into [-0.25, 0.25] by sin(π - a) = sin(a).
    double t = x - std::floor(x + 0.5);
    if (t > 0.25) t = 0.5 - t;
    if (t < -0.25) t = -0.5 - t;
    const double a = t * 6.283185307179586;
    // Taylor series to a^15: below 3e-12 off for |a| <= π/2.
    const double a2 = a * a;
    double sum = 1.0;
    for (int n = 15; n > 1; n -= 2)
        sum = 1.0 - sum * a2 / double(n * (n - 1));
    return a * sum;
}

double powerOfTwo(double x) {
    const double whole = std::floor(x);
    // 2^f = e^(f ln 2) for f in [0, 1): Taylor series to the 16th power, below 1e-15 off.
    const double y = (x - whole) * 0.6931471805599453;
    double sum = 1.0;
    for (int n = 16; n > 0; --n)
        sum = 1.0 + sum * y / double(n);
    return std::ldexp(sum, int(whole));
}

} // namespace mphost
