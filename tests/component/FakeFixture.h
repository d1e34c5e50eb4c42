#pragma once
// Fixture for tests that link the fake interpreter library: a clean fake and clean
// component state for every test, and a check that no exception ever crossed into it.
#include "TestSupport.h"
#include "fakegs.h"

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

    testsupport::ComponentState state;
    TGhostScript gs;
};

template <typename P>
class FakeLibraryParamTest : public FakeLibraryTest, public ::testing::WithParamInterface<P> {};
