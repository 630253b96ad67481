#include "src/media_tools/segment_cancel.h"

#include <gtest/gtest.h>

namespace fendra::segment_process {
namespace {

TEST(SegmentCancel, CancelBeforeJobWaitsForIt) {
    EXPECT_FALSE(is_cancel_requested("early"));
    get_or_create_cancel_flag("early")->store(true);  // what cancel_segment_job does
    auto flag = get_or_create_cancel_flag("early");   // the job registering later
    EXPECT_TRUE(flag->load());
    EXPECT_TRUE(is_cancel_requested("early"));
    clear_cancel_flag("early");
    EXPECT_FALSE(is_cancel_requested("early"));
}

TEST(SegmentCancel, QueryCreatesNoEntryAndClearKeepsHandedOutFlags) {
    EXPECT_FALSE(is_cancel_requested("never"));
    auto first = get_or_create_cancel_flag("never");
    EXPECT_FALSE(first->load());
    clear_cancel_flag("never");
    clear_cancel_flag("never");
    first->store(true);  // still usable by its holder, but no longer registered
    EXPECT_FALSE(is_cancel_requested("never"));
    EXPECT_FALSE(get_or_create_cancel_flag("never")->load());
    clear_cancel_flag("never");
}

TEST(SegmentCancel, SameJobSharesOneFlag) {
    auto a = get_or_create_cancel_flag("shared");
    auto b = get_or_create_cancel_flag("shared");
    EXPECT_EQ(a.get(), b.get());
    clear_cancel_flag("shared");
}

TEST(SegmentCancel, PreviewFlagsAreApart) {
    get_or_create_cancel_flag("same-id")->store(true);
    EXPECT_FALSE(composition_preview::is_cancel_requested("same-id"));
    clear_cancel_flag("same-id");
}

}  // namespace
}  // namespace fendra::segment_process
