// TrainCeres: fits the weights of a network (see GenericEvaluator) to
// samples by non-linear least squares, with an analytic Jacobian, an
// optional robust loss and optional input normalisation.
//
//   TrainCeresOptions options;
//   options.layers = {2, 8};
//   options.inputs = ...;    // 2 values per sample
//   options.targets = ...;   // one value per sample
//   options.weights = ...;   // the starting point, flat layout
//   TrainCeresResult result;
//   Status status = TrainCeres(options, &result);
#pragma once

#include <ceres/iteration_callback.h>
#include <ceres/loss_function.h>
#include <ceres/solver.h>

#include <functional>
#include <string>
#include <vector>

#include "lib/base/status.h"

namespace nimbrel::ann {

enum NormalizationKind : int {
  kNoNormalization = 0,
  kGaussianNormalization = 1,
  kMinMax11Normalization = 2,
};

struct TrainCeresOptions {
  ceres::Solver::Options solver_options;
  // Called once per solver iteration; returning false ends the solve as a
  // successful termination. It must outlive the TrainCeres call.
  std::function<bool(const ceres::IterationSummary&)> callback =
      [](const ceres::IterationSummary&) { return true; };
  // Optional robust loss applied to each block's summed squared residual.
  // TrainCeres takes ownership of it on every call, failed ones included.
  ceres::LossFunction* loss_function = nullptr;
  std::vector<size_t> layers;   // inputs and hidden layers, output not listed
  std::vector<double> inputs;   // samples one after the other
  std::vector<double> targets;  // one per sample
  std::vector<double> weights;  // starting point, flat layout
  // kGaussianNormalization, kMinMax11Normalization, anything else: none.
  int normalization = kGaussianNormalization;
};

struct TrainCeresResult {
  std::vector<double> weights;  // flat layout, for raw (unnormalised) inputs
  ceres::Solver::Summary summary;
};

Status TrainCeres(const TrainCeresOptions& options, TrainCeresResult* result);

// One line of progress for an iteration.
std::string ToString(const ceres::IterationSummary& summary);

}  // namespace nimbrel::ann
