/*
 * Checks how Error chains contexts and how a Result passes a context on to its error only.
 */
#include "common/error.h"

#include <gtest/gtest.h>

using zerny::Error;
using zerny::Result;

TEST(ErrorChain, JoinsOutermostFirst) {
    // Each context() becomes the new outermost sentence, so the last one added leads the joined
    // text.
    Error e = Error("connection refused").context("连接主机失败").context("建立隧道失败");
    EXPECT_EQ(e.text(), "建立隧道失败: 连接主机失败: connection refused");
    EXPECT_EQ(e.outermost(), "建立隧道失败");
}

TEST(ErrorChain, ResultContextOnlyTouchesErrors) {
    Result<int> good = 7;
    EXPECT_EQ(std::move(good).context("ignored").value(), 7);
    Result<int> bad = Error("cause");
    EXPECT_EQ(std::move(bad).context("sentence").error().text(), "sentence: cause");
}
