// Recording step functions for the tests of the step-table runners: row N's do
// function records "do N" and fails when N is the chosen failing row; its undo
// records "undo N".
#ifndef VORN_SERVER_CORE_FLOW_TEST_SUPPORT_H
#define VORN_SERVER_CORE_FLOW_TEST_SUPPORT_H

#include <string.h>

#include <array>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "server/core/serv_flow_step.h"

namespace flow_test {

// Functions exist for rows 0 to 31 only, and the arrays are indexed without a check, so a recorded
// table must not be longer than this.
constexpr int kMaxRows = 32;

// Step functions are plain pointers without a context argument, so their log has to be static. An
// inline function gives each including source the same list.
inline std::vector<std::string> &calls()
{
    static std::vector<std::string> value;
    return value;
}
inline int &failAt()
{
    // -1 matches no row, so by default each step succeeds.
    static int value = -1;
    return value;
}
inline s32 &failResult()
{
    static s32 value = -7;
    return value;
}
inline std::vector<u8> &priorities()
{
    static std::vector<u8> value;
    return value;
}

// The row number is a template argument because a step is called without anything that tells its
// row.
template <int N>
s32 doStep()
{
    calls().push_back("do " + std::to_string(N));
    return N == failAt() ? failResult() : 0;
}
template <int N>
s32 undoStep()
{
    calls().push_back("undo " + std::to_string(N));
    return 0;
}
template <int N>
s32 doPriStep(u8 priority)
{
    // Row 3 run with priority 5 is recorded as "do 3/5".
    calls().push_back("do " + std::to_string(N) + "/" + std::to_string(priority));
    priorities().push_back(priority);
    return N == failAt() ? failResult() : 0;
}

template <int... N>
constexpr std::array<ServFlowFunc, sizeof...(N)> makeDo(std::integer_sequence<int, N...>)
{
    // The pack expands in order to doStep<0>, doStep<1> and so on, so index i holds row i's
    // function.
    return {doStep<N>...};
}
template <int... N>
constexpr std::array<ServFlowFunc, sizeof...(N)> makeUndo(std::integer_sequence<int, N...>)
{
    return {undoStep<N>...};
}
template <int... N>
constexpr std::array<ServPriFlowFunc, sizeof...(N)> makePriDo(std::integer_sequence<int, N...>)
{
    return {doPriStep<N>...};
}

inline const std::array<ServFlowFunc, kMaxRows> &doFuncs()
{
    static const auto value = makeDo(std::make_integer_sequence<int, kMaxRows>());
    return value;
}
inline const std::array<ServFlowFunc, kMaxRows> &undoFuncs()
{
    static const auto value = makeUndo(std::make_integer_sequence<int, kMaxRows>());
    return value;
}
inline const std::array<ServPriFlowFunc, kMaxRows> &priDoFuncs()
{
    static const auto value = makePriDo(std::make_integer_sequence<int, kMaxRows>());
    return value;
}

// A copy of a table's names with recording functions; rows in noUndo get no
// undo function.
inline std::vector<ServFlowStep> recordingTable(const ServFlowStep *real, size_t rows, const std::set<int> &noUndo)
{
    std::vector<ServFlowStep> table(rows);
    for (size_t i = 0; i < rows; i++) {
        table[i].doFunc = doFuncs()[i];
        // A null undo lets a test describe a step that has nothing to take back.
        table[i].undoFunc = noUndo.count((int)i) != 0 ? nullptr : undoFuncs()[i];
        // The name is a fixed-size array inside the row, so its bytes are copied whole.
        memcpy(table[i].name, real[i].name, sizeof(table[i].name));
    }
    return table;
}

// The recordings outlive a test, so reset before each run; reset(3) makes row 3 return -7.
inline void reset(int failing = -1)
{
    calls().clear();
    priorities().clear();
    failAt() = failing;
    failResult() = -7;
}

}  // namespace flow_test

#endif
