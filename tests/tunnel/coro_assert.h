#pragma once
// ASSERT_* cannot be used inside a coroutine (it returns); this stops the script instead.
#include <gtest/gtest.h>

#define CO_ASSERT(cond)                          \
  if (!(cond)) {                                 \
    ADD_FAILURE() << "assertion failed: " #cond; \
    co_return;                                   \
  }
