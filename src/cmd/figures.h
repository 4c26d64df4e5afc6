#pragma once
// The figures of each benchmark record that the operator is shown, in the order of the summary
// table; the WARN line and the table tell "some figures" from "none" with them.
#include <vector>

#include "payload/records.h"

namespace cmd {

struct Figure {
  const char* label;
  double value;
};

std::vector<Figure> figuresOf(const payload::CPUResult& r);
std::vector<Figure> figuresOf(const payload::MemResult& r);
std::vector<Figure> figuresOf(const payload::DiskResult& r);
std::vector<Figure> figuresOf(const payload::NetResult& r);

// The score or one of the figures is above 0: the benchmark measured something.
bool anyAbove0(const std::vector<Figure>& figures, double score);
template <typename R>
bool anyFigure(const R& r) {
  return anyAbove0(figuresOf(r), r.score);
}

}  // namespace cmd
