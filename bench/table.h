// The bench's table: one row per figure, each beside its floor (the least that
// the same design can cost, run in the same rounds) with the ratio and the goal.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace bench {

struct row {
    std::string figure, measured, floor, ratio, goal;
    bool met;
};

// Adds a row; a line on standard error shows the bench's progress.
void add(const row &r);

// Prints the table in Markdown, then a line on standard error for each
// missed goal; true when every goal was met.
bool print_table();

std::string format(const char *pattern, double value);

double median(std::vector<double> values);

// The per-round medians of one figure, for the program and for its floor.
struct rounds {
    std::vector<double> program, floor;
};

// One measurement of several figures at once (a transfer gives its speed and
// its CPU time), in a fixed order.
using sample = std::vector<double>;

// Measures program and floor in `count` rounds. A round takes `per_round`
// samples of each, alternating one and the other, so that a burst of load
// from outside hits both alike; which one goes first changes from round to
// round. Returns, for each figure of a sample, every round's median. A
// program whose median in a round differs from its floor's by more than a
// factor of three on any figure is broken beyond what more rounds could
// change, and is measured no further: a relay writing a byte a call would
// keep the bench busy for many minutes.
std::vector<rounds> alternate(int count, int per_round, const std::function<sample()> &program,
                              const std::function<sample()> &floor);

// The least of the per-round medians of a cost, for a context row: a round
// that the load outside slowed says nothing about the tool.
double least(const std::vector<double> &medians);

// The median round: the one whose ratio of the program's figure to its
// floor's is the median of the rounds' ratios; -1 when no round has a floor
// figure.
int median_round(const rounds &r);

// A row for a cost against its floor's, in `unit` (a printf pattern): the
// program's and the floor's figures in the median round, and their ratio;
// met when that ratio is at most `limit`. A limit of 0 makes a row without
// a goal.
void add_cost(const std::string &figure, const char *unit, const rounds &r, double limit);

// A row for a speed, as for a cost: met when the ratio is at least `limit`.
void add_speed(const std::string &figure, const char *unit, const rounds &r, double limit);

// A row of context: a figure of the machine's (a tool that does other work
// than the programs), beside the floor's figure for comparison, with no goal.
void add_context(const std::string &figure, const char *unit, double measured, double floor);

}  // namespace bench
