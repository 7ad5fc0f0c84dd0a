/*
 * Keeps the bench's rows in one file-wide list that add appends to and print_table prints, in the
 * order they were added. Figures come from alternate, which runs program and floor in interleaved
 * rounds and keeps each round's median per figure. add_cost and add_speed log every round to
 * standard error, then give the row the median round's pair of figures and their ratio.
 * add_context takes its two figures directly, with no rounds. Rows added after print_table has run
 * are not printed.
 */
#include "table.h"

#include <algorithm>
#include <cstdio>

namespace bench {

namespace {

// The only state shared by add and print_table; nothing clears it.
std::vector<row> table;

// Every round's median on standard error, and the ratio of the two within
// each round, so that the spread behind a figure can be seen.
void log_rounds(const std::string &figure, const char *unit, const rounds &r)
{
    fprintf(stderr, "  %s\n    program:", figure.c_str());
    for (double value : r.program)
        fprintf(stderr, " %s", format(unit, value).c_str());
    fputs("\n    floor:  ", stderr);
    for (double value : r.floor)
        fprintf(stderr, " %s", format(unit, value).c_str());
    fputs("\n    ratio:  ", stderr);
    // Rounds are paired by index, and the loop stops at the shorter of the two lists.
    for (size_t i = 0; i < r.program.size() && i < r.floor.size(); ++i)
        fprintf(stderr, " %.2f", r.program[i] / r.floor[i]);
    fputc('\n', stderr);
}

std::string goal_text(const char *relation, double limit)
{
    // A limit of 0 or less gives "-"; a limit of 1.10 with "<= %.2f" gives "<= 1.10 of floor".
    return limit > 0 ? format(relation, limit) + " of floor" : "-";
}

}  // namespace

void add(const row &r)
{
    table.push_back(r);
    fprintf(stderr, "measured: %s\n", r.figure.c_str());
}

bool print_table()
{
    printf("| figure | measured | floor | ratio | goal | met |\n|---|---|---|---|---|---|\n");
    // Starts true, so an empty table counts as every goal met.
    bool all = true;
    for (const row &r : table) {
        printf("| %s | %s | %s | %s | %s | %s |\n", r.figure.c_str(), r.measured.c_str(), r.floor.c_str(),
               r.ratio.c_str(), r.goal.c_str(), r.met ? "yes" : "NO");
        all = all && r.met;
    }
    // A second pass, so that the missed goals follow the whole table instead of being mixed into
    // it.
    for (const row &r : table)
        if (!r.met)
            fprintf(stderr, "bench: goal missed: %s: %s against %s, ratio %s, goal %s\n", r.figure.c_str(),
                    r.measured.c_str(), r.floor.c_str(), r.ratio.c_str(), r.goal.c_str());
    return all;
}

std::string format(const char *pattern, double value)
{
    char text[64];
    snprintf(text, sizeof text, pattern, value);
    return text;
}

double median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    // With an even count this takes the upper of the two middle values: for {1, 2, 3, 4}, index 2
    // gives 3.
    return values[values.size() / 2];
}

std::vector<rounds> alternate(int count, int per_round, const std::function<sample()> &program,
                              const std::function<sample()> &floor)
{
    std::vector<rounds> figures;
    for (int round = 0; round < count; ++round) {
        std::vector<sample> of_program, of_floor;
        for (int i = 0; i < per_round; ++i) {
            // Even rounds run the program first, odd rounds the floor first.
            if (round % 2 == 0) {
                of_program.push_back(program());
                of_floor.push_back(floor());
            } else {
                of_floor.push_back(floor());
                of_program.push_back(program());
            }
        }
        // The number of figures comes from the first program sample; after the first round this
        // resize changes nothing.
        figures.resize(of_program.front().size());
        bool hopeless = false;
        for (size_t figure = 0; figure < figures.size(); ++figure) {
            std::vector<double> a, b;
            for (int i = 0; i < per_round; ++i) {
                a.push_back(of_program[i][figure]);
                b.push_back(of_floor[i][figure]);
            }
            figures[figure].program.push_back(median(a));
            figures[figure].floor.push_back(median(b));
            const double ratio = median(a) / median(b);
            // A ratio of NaN (0/0) fails both comparisons and also counts as hopeless. Medians of
            // 40 and 10 give 4, so this round's medians are kept and no further round runs.
            hopeless = hopeless || !(ratio >= 1.0 / 3 && ratio <= 3);
        }
        if (hopeless)
            break;
    }
    return figures;
}

double least(const std::vector<double> &medians) { return *std::min_element(medians.begin(), medians.end()); }

int median_round(const rounds &r)
{
    std::vector<std::pair<double, int>> ratios;
    for (size_t i = 0; i < r.program.size() && i < r.floor.size(); ++i)
        if (r.floor[i] > 0)
            ratios.emplace_back(r.program[i] / r.floor[i], static_cast<int>(i));
    if (ratios.empty())
        return -1;
    std::sort(ratios.begin(), ratios.end());
    // Ratios of 1.2, 0.9 and 1.05 sort to 0.9, 1.05, 1.2; index 1 picks the round whose ratio is
    // 1.05. Rounds whose floor is not positive take no part.
    return ratios[ratios.size() / 2].second;
}

namespace {

// The median round's figures and their ratio, the row's verdict. A round
// runs both under the same conditions of the machine, so this ratio holds
// still where the fastest figures of the two, taken from different rounds,
// may differ by a lucky round of either; and the figures beside it are the
// two it was worked out from.
struct verdict {
    double program, floor, ratio;
};

verdict of_median_round(const rounds &r)
{
    const int at = median_round(r);
    if (at < 0)
        return {r.program.empty() ? 0 : r.program.front(), 0, 0};
    return {r.program[at], r.floor[at], r.program[at] / r.floor[at]};
}

}  // namespace

void add_cost(const std::string &figure, const char *unit, const rounds &r, double limit)
{
    log_rounds(figure, unit, r);
    const verdict v = of_median_round(r);
    add({figure, format(unit, v.program), format(unit, v.floor), format("%.2f", v.ratio),
         goal_text("<= %.2f", limit), limit <= 0 || (v.ratio > 0 && v.ratio <= limit)});
}

void add_speed(const std::string &figure, const char *unit, const rounds &r, double limit)
{
    log_rounds(figure, unit, r);
    const verdict v = of_median_round(r);
    add({figure, format(unit, v.program), format(unit, v.floor), format("%.2f", v.ratio),
         goal_text(">= %.2f", limit), limit <= 0 || (v.ratio > 0 && v.ratio >= limit)});
}

void add_context(const std::string &figure, const char *unit, double measured, double floor)
{
    // A floor of 0 shows a ratio of 0.00; context rows are always met.
    add({figure, format(unit, measured), format(unit, floor), format("%.2f", floor > 0 ? measured / floor : 0),
         "context", true});
}

}  // namespace bench
