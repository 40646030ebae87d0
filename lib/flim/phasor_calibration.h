// Calibration of phasors against a reference of known lifetime, and the
// apparent lifetimes a phasor stands for.
//
// Angular frequencies are 2 pi h / period, in the reciprocal of the unit the
// lifetimes are given in. NaN coordinates stay NaN.
#pragma once

#include <cstdint>

namespace nimbrel::flim {

struct Phasor {
  double g;
  double s;
};

// The phasor of a single-exponential decay of lifetime `tau` at `omega`: the
// point of the universal semicircle 1 / (1 + (omega tau)^2) * (1, omega tau).
Phasor LifetimePhasor(double omega, double tau);

// The intensity-weighted mean of n phasors, leaving out every element where
// the intensity, g or s is NaN.
Phasor MeanPhasor(const double* intensity, const double* g, const double* s, uint64_t n);

// The rotation and scaling that carry a measured reference phasor onto the
// phasor the reference's known lifetime gives.
struct PhasorCorrection {
  double phase;       // radians added to every phase
  double modulation;  // factor on every modulation
};
PhasorCorrection CorrectionFromReference(Phasor measured, Phasor known);

// Rotates and scales n phasors in place.
void ApplyCorrection(PhasorCorrection correction, uint64_t n, double* g, double* s);

// The apparent lifetimes from phase, s / (g omega), and from modulation,
// sqrt(1 / (g^2 + s^2) - 1) / omega. The origin gives infinity for both;
// a modulation above 1 gives a modulation lifetime of 0.
void ApparentLifetimes(double omega, uint64_t n, const double* g, const double* s,
                       double* phase_lifetime, double* modulation_lifetime);

}  // namespace nimbrel::flim
