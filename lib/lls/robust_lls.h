// Robust linear least squares: A·x ≈ b by iteratively reweighted least
// squares with an M-estimator weight function.
//
//   Eigen::MatrixXd X = nimbrel::lls::SolveRobust(A, B, nimbrel::lls::HUBER);
//
// Every column of B is fitted on its own against the same design matrix A
// (n observations × p unknowns); column i of the p×k result belongs to
// column i of B.
#pragma once

#include <Eigen/Dense>

namespace nimbrel::lls {

// Spelled as the Python API has always spelled it.
enum WeightFuntion {
  BISQUARE = 0,
  ANDREWS = 1,
  CAUCHY = 2,
  FAIR = 3,
  HUBER = 4,
  LOGISTIC = 5,
  TALWAR = 6,
  WELSCH = 7,
};

// Fits every column of B. Any `weight` outside 1 to 7 selects bisquare.
//
// A B without columns gives the p×0 result, whatever the sizes. With a
// single right-hand column whose length differs from A's row count, or with
// an A that has no columns, the result is empty (0×1 or 0×k).
// A column of B with a value that is not finite gets a solution of NaN.
// Throws std::invalid_argument when B has several columns and a row
// count that differs from A's, when the problem has fewer than two
// observations or fewer observations than unknowns (the robust scale is not
// defined there), and when A holds a value that is not finite.
Eigen::MatrixXd SolveRobust(const Eigen::MatrixXd& A, const Eigen::MatrixXd& B,
                            WeightFuntion weight);

}  // namespace nimbrel::lls
