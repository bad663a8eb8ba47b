// Stats.h - the few statistics the figures are made of.
#pragma once

#include <vector>

/// The middle value (the upper one of an even count); 0 for none.
double Median(std::vector<double> values);

/// The value at `fraction` of the sorted values, by nearest rank; 0 for none.
double Percentile(std::vector<double> values, double fraction);

/// numerator / denominator, or 0 when there is nothing to divide by.
double Ratio(double numerator, double denominator);

/// How far repeated figures of one kind lie apart.
struct Spread {
  double min = 0;
  double median = 0;
  double max = 0;
};

/// The spread of `values`; all 0 for none.
Spread SpreadOf(const std::vector<double>& values);
