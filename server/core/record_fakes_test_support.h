// Tests' answers for the slots of a record of function pointers, written as
// std::function members of a fakes struct of the test's own (so that they
// may reach the test's state). Installing the fakes copies them into one
// static instance per fakes type and puts, in each slot the fakes fill, a
// plain function that calls the copy; the other slots keep what the record
// was built with (the server's answers, when the test started from them).
#ifndef VORN_SERVER_CORE_RECORD_FAKES_TEST_SUPPORT_H
#define VORN_SERVER_CORE_RECORD_FAKES_TEST_SUPPORT_H

#include <functional>

namespace record_fakes {

// The installed copy of a test's fakes.
template <typename Fakes>
Fakes &installed()
{
    static Fakes s_fakes {};
    return s_fakes;
}

template <auto Member>
struct Slot;

// The plain function standing for the fake a member holds.
template <typename Fakes, typename R, typename... A, std::function<R(A...)> Fakes::*Member>
struct Slot<Member> {
    static R call(A... args) { return (installed<Fakes>().*Member)(args...); }
    static bool filled() { return static_cast<bool>(installed<Fakes>().*Member); }
};

// Puts the fake of Member in the slot when the installed fakes fill it.
template <auto Member, typename R, typename... A>
void take(R (*&slot)(A...))
{
    if (Slot<Member>::filled()) {
        slot = Slot<Member>::call;
    }
}

}  // namespace record_fakes

#endif
