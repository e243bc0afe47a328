// Sine and powers of two from additions and multiplications alone, so that a host-side
// oscillator gives the same bits on every platform, whatever its mathematics library does.
#pragma once

namespace mphost {

// sin(2π x) for any finite x.
double sinTurns(double x);
// 2 to the power x, for x within ±1000.
double powerOfTwo(double x);

} // namespace mphost
