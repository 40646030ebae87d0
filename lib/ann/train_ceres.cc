#include "lib/ann/train_ceres.h"

#include <ceres/cost_function.h>
#include <ceres/problem.h>
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <exception>
#include <limits>
#include <memory>
#include <optional>

#include "lib/ann/generic_evaluator.h"
#include "lib/ann/normalize_function.h"
#include "lib/ann/train_evaluator.h"
#include "lib/ann/weight_layout.h"

namespace nimbrel::ann {
namespace {

constexpr int kMaxThreads = 1024;
constexpr size_t kMaxSolverSize = static_cast<size_t>(std::numeric_limits<int32_t>::max());

// The residuals of one block of samples, with the whole flat weight vector
// as its single parameter block.
class ANNCostFunction final : public ceres::CostFunction {
 public:
  explicit ANNCostFunction(const TrainEvaluator* evaluator) : evaluator_(evaluator) {
    set_num_residuals(static_cast<int>(evaluator->num_samples()));
    mutable_parameter_block_sizes()->push_back(static_cast<int32_t>(evaluator->num_weights()));
  }

  bool Evaluate(double const* const* parameters, double* residuals,
                double** jacobians) const override {
    evaluator_->EvaluateImpl(parameters[0], residuals, true,
                             jacobians != nullptr ? jacobians[0] : nullptr);
    return true;
  }

 private:
  const TrainEvaluator* evaluator_;
};

// Forwards each iteration to the caller's callback. An exception from the
// callback aborts the solve and is kept here, so that it never unwinds
// through the solver; TrainCeres rethrows it once the solver has returned.
class CallbackWrapper final : public ceres::IterationCallback {
 public:
  explicit CallbackWrapper(const std::function<bool(const ceres::IterationSummary&)>* callback)
      : callback_(callback) {}

  ceres::CallbackReturnType operator()(const ceres::IterationSummary& summary) override {
    try {
      return (*callback_)(summary) ? ceres::SOLVER_CONTINUE : ceres::SOLVER_TERMINATE_SUCCESSFULLY;
    } catch (...) {
      error_ = std::current_exception();
      return ceres::SOLVER_ABORT;
    }
  }

  void RethrowIfFailed() const {
    if (error_) std::rethrow_exception(error_);
  }

 private:
  const std::function<bool(const ceres::IterationSummary&)>* callback_;
  std::exception_ptr error_;
};

NormalizeFunction MakeNormalization(int kind, const double* x, size_t n, size_t stride) {
  switch (kind) {
    case kGaussianNormalization:
      return NormalizeFunction::Gaussian(x, n, stride);
    case kMinMax11Normalization:
      return NormalizeFunction::MinMax11(x, n, stride);
    default:
      return {};
  }
}

// One evaluator per block of consecutive samples, on normalised copies of
// the inputs. All blocks but the last hold n_samples / num_blocks samples,
// the last one the rest; blocks without samples are left out, as they add
// nothing to the objective.
std::vector<TrainEvaluator> MakeBlockEvaluators(
    const TrainCeresOptions& options, const std::vector<NormalizeFunction>& normalizations,
    size_t num_blocks) {
  const size_t n_in = options.layers[0];
  const size_t n_samples = options.targets.size();
  const size_t block_size = n_samples / num_blocks;
  std::vector<TrainEvaluator> evaluators;
  std::vector<double> block_inputs;
  for (size_t block = block_size == 0 ? num_blocks - 1 : 0; block < num_blocks; ++block) {
    const size_t first = block * block_size;
    const size_t count = block + 1 == num_blocks ? n_samples - first : block_size;
    const double* source = options.inputs.data() + first * n_in;
    block_inputs.assign(source, source + count * n_in);
    for (size_t i = 0; i < n_in; ++i) {
      normalizations[i].Evaluate(block_inputs.data() + i, count, n_in);
    }
    evaluators.emplace_back(options.layers, block_inputs.data(), options.targets.data() + first,
                            count);
  }
  return evaluators;
}

// The weights that give on raw inputs what `weights` give on normalised ones.
std::vector<double> FoldNormalizations(const std::vector<size_t>& layers,
                                       const std::vector<NormalizeFunction>& normalizations,
                                       const std::vector<double>& weights) {
  GenericEvaluator<double> net(layers);
  net.set_weights(weights.data());
  for (size_t i = 0; i < normalizations.size(); ++i) normalizations[i].Apply(i, &net);
  return net.weights();
}

Status RequireFinite(const std::vector<double>& values, const char* what) {
  const auto bad = std::find_if(values.begin(), values.end(),
                                [](double value) { return !std::isfinite(value); });
  if (bad == values.end()) return Status();
  return Status::InvalidArgument("Non-finite value {0} in {1} at index {2}", *bad, what,
                                 bad - values.begin());
}

}  // namespace

Status TrainCeres(const TrainCeresOptions& options, TrainCeresResult* result) {
  // Declared before the problem so that it outlives every residual block.
  std::unique_ptr<ceres::LossFunction> loss(options.loss_function);

  const std::vector<size_t>& layers = options.layers;
  if (layers.empty()) return Status::InvalidArgument("AAN layers are not provided");
  const size_t n_samples = options.targets.size();
  if (n_samples == 0) return Status::InvalidArgument("No samples provided");
  const size_t n_in = layers[0];
  if (n_in == 0 || n_in > kMaxSolverSize)
    return Status::InvalidArgument("Invalid number of inputs");
  size_t expected_inputs = 0;
  if (__builtin_mul_overflow(n_in, n_samples, &expected_inputs) ||
      expected_inputs != options.inputs.size()) {
    return Status::InvalidArgument(
        "Inconsisten number of parameters INPUTS({0})*SAMPLES({1}) != INPUTS_SIZE({2}", n_in,
        n_samples, options.inputs.size());
  }
  const std::optional<size_t> num_weights = FlatWeightCount(layers);
  if (!num_weights || *num_weights > kMaxSolverSize)
    return Status::InvalidArgument("Layer sizes are too large");

  // Zero threads means one, as for the block count below; a thread count
  // far beyond any machine would only exhaust memory on thread stacks.
  ceres::Solver::Options solver_options = options.solver_options;
  solver_options.num_threads = std::max(solver_options.num_threads, 1);
  if (solver_options.num_threads > kMaxThreads)
    return Status::InvalidArgument("Invalid number of threads ({0})", solver_options.num_threads);

  // Several blocks per thread keep every solver thread busy.
  const size_t num_blocks = 8 * static_cast<size_t>(solver_options.num_threads);
  const size_t last_block_size = n_samples - (num_blocks - 1) * (n_samples / num_blocks);
  if (last_block_size > kMaxSolverSize)
    return Status::InvalidArgument("Too many samples in one block ({0})", last_block_size);

  std::vector<NormalizeFunction> normalizations;
  for (size_t i = 0; i < n_in; ++i) {
    normalizations.push_back(
        MakeNormalization(options.normalization, options.inputs.data() + i, n_samples, n_in));
  }
  const std::vector<TrainEvaluator> evaluators =
      MakeBlockEvaluators(options, normalizations, num_blocks);
  if (evaluators.empty()) return Status::FailedPrecondition("Cannot create evaluators");

  if (options.weights.size() != *num_weights) {
    return Status::InvalidArgument("Wrong weights size, got {0}, exepected {1}",
                                   options.weights.size(), *num_weights);
  }
  // The solver would stop at once on a non-finite residual and hand back the
  // starting point as if it were a fit; say what is wrong instead.
  NIMBREL_RETURN_IF_ERROR(RequireFinite(options.inputs, "inputs"));
  NIMBREL_RETURN_IF_ERROR(RequireFinite(options.targets, "targets"));
  NIMBREL_RETURN_IF_ERROR(RequireFinite(options.weights, "weights"));
  result->weights = options.weights;

  ceres::Problem::Options problem_options;
  problem_options.loss_function_ownership = ceres::DO_NOT_TAKE_OWNERSHIP;
  ceres::Problem problem(problem_options);
  for (const TrainEvaluator& evaluator : evaluators) {
    problem.AddResidualBlock(new ANNCostFunction(&evaluator), loss.get(), result->weights.data());
  }

  CallbackWrapper callback(&options.callback);
  solver_options.logging_type = ceres::SILENT;
  solver_options.callbacks.push_back(&callback);
  ceres::Solve(solver_options, &problem, &result->summary);
  callback.RethrowIfFailed();

  result->weights = FoldNormalizations(layers, normalizations, result->weights);
  return Status();
}

std::string ToString(const ceres::IterationSummary& summary) {
  return fmt::format(
      "{0: 4d}: f: {1:8e} d:{2: 3.2e} g:{3: 3.2e} h:{4: 3.2e} rho:{5: 3.2e} mu:{6: 3.2e} "
      "eta:{7: 3.2e} li:{8: 3d}",
      summary.iteration, summary.cost, summary.cost_change, summary.gradient_max_norm,
      summary.step_norm, summary.relative_decrease, summary.trust_region_radius, summary.eta,
      summary.linear_solver_iterations);
}

}  // namespace nimbrel::ann
