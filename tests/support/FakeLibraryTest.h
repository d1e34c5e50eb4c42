#pragma once
// The gtest fixture for suites that link the fake interpreter library in place of the real
// one: a clean fake and clean process-wide state for every test, and a check that nothing
// crossed into the library that the real one could not take.
#include "component/GhostScript.h"
#include "fakegs.h"
#include "support/ProcessState.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

class FakeLibraryTest : public ::testing::Test {
  protected:
    FakeLibraryTest() { fakegs::Reset(); }
    ~FakeLibraryTest() override {
        EXPECT_THAT(fakegs::State().escaped, ::testing::IsEmpty())
            << "an exception unwound through the library";
        // The library takes a non-null handle as an instance to share with.
        for (const auto& r : fakegs::State().calls) {
            if (r.call == fakegs::Call::NewInstance) {
                EXPECT_EQ(r.handleIn, nullptr) << "gsapi_new_instance was handed a stale handle";
            }
        }
    }

    testsupport::ProcessState state;
    TGhostScript gs;
};

template <typename P>
class FakeLibraryParamTest : public FakeLibraryTest, public ::testing::WithParamInterface<P> {};
