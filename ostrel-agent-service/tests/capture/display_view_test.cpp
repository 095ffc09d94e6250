#include "capture/display_view.hpp"

#include <gtest/gtest.h>

#include <climits>

#include "base/json_reader.hpp"
#include "base/json_writer.hpp"

namespace ostrel::service {
namespace {

namespace json = core::json;

DisplayBounds rect(std::int32_t l, std::int32_t t, std::int32_t r, std::int32_t b) { return {l, t, r, b}; }

DisplayInfo display(std::string id, DisplayBounds bounds, bool primary = false, bool capture = true) {
  return DisplayInfo{std::move(id), "Display", primary, bounds, capture};
}

TEST(DisplayBounds, WidthAndHeightNeedAPositiveExtentThatFits) {
  EXPECT_EQ(rect(0, 0, 1920, 1080).width(), 1920u);
  EXPECT_EQ(rect(-1280, 200, 0, 1224).height(), 1024u);
  EXPECT_EQ(rect(5, 0, 5, 1).width(), std::nullopt);
  EXPECT_EQ(rect(6, 0, 5, 1).width(), std::nullopt);
  EXPECT_EQ(rect(INT32_MIN + 1, 0, INT32_MAX - 1, 1).width(), std::nullopt);
  EXPECT_EQ(rect(-1, 0, INT32_MAX - 1, 1).width(), static_cast<std::uint32_t>(INT32_MAX));
}

TEST(DisplayBounds, SourceAndCompositeLimits) {
  struct Case {
    DisplayBounds r;
    bool source, composite;
  };
  const Case cases[] = {
      {rect(0, 0, 3840, 2160), true, true},
      {rect(0, 0, 3841, 1), false, true},
      {rect(0, 0, 3840, 2161), false, true},  // 8,298,240 pixels
      {rect(0, 0, 15360, 2083), false, true},
      {rect(0, 0, 15360, 2084), false, false},
      {rect(0, 0, 15361, 1), false, false},
      {rect(0, 0, 0, 10), false, false},
      {rect(-100, -100, -99, -99), true, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_valid_source(c.r), c.source) << c.r.right << "x" << c.r.bottom;
    EXPECT_EQ(valid_composite_bounds(c.r), c.composite) << c.r.right << "x" << c.r.bottom;
  }
}

TEST(DisplayBounds, CompositeIsTheUnionGapsIncluded) {
  const std::vector<DisplayInfo> list = {display("a", rect(0, 0, 1920, 1080), true),
                                         display("b", rect(-1280, 200, 0, 1224), false, false)};
  EXPECT_EQ(composite_bounds(list), rect(-1280, 0, 1920, 1224));
  EXPECT_EQ(composite_bounds({}), std::nullopt);
}

TEST(DisplayFit, FitsTheStreamPictureWithoutEnlarging) {
  struct Case {
    DisplayViewMode mode;
    DisplayBounds r;
    std::optional<PictureSize> size;
  };
  const Case cases[] = {
      {DisplayViewMode::kSingle, rect(0, 0, 3840, 2160), PictureSize{1920, 1080}},
      {DisplayViewMode::kSingle, rect(0, 0, 2560, 1440), PictureSize{1920, 1080}},
      {DisplayViewMode::kSingle, rect(0, 0, 1920, 1200), PictureSize{1728, 1080}},
      {DisplayViewMode::kSingle, rect(0, 0, 1280, 1024), PictureSize{1280, 1024}},
      {DisplayViewMode::kSingle, rect(0, 0, 1, 1), PictureSize{1, 1}},
      {DisplayViewMode::kSingle, rect(0, 0, 1, 3840), PictureSize{1, 1080}},
      {DisplayViewMode::kAll, rect(0, 0, 3840, 1080), PictureSize{1920, 540}},
      {DisplayViewMode::kAll, rect(0, 0, 7680, 2160), PictureSize{1920, 540}},
      {DisplayViewMode::kSingle, rect(0, 0, 7680, 2160), std::nullopt},
      {DisplayViewMode::kPrimary, rect(0, 0, 7680, 2160), std::nullopt},
      {DisplayViewMode::kAll, rect(0, 0, 15361, 1), std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(bounded_dimensions_for(c.mode, c.r), c.size) << c.r.right << "x" << c.r.bottom;
  }
  EXPECT_EQ(bounded_dimensions(rect(0, 0, 2560, 1440)), (PictureSize{1920, 1080}));
}

TEST(DisplayInfoRules, IdentifierAndLabel) {
  EXPECT_TRUE(valid_display_id("display-1_A"));
  EXPECT_TRUE(valid_display_id(std::string(96, 'x')));
  EXPECT_FALSE(valid_display_id(std::string(97, 'x')));
  EXPECT_FALSE(valid_display_id(""));
  EXPECT_FALSE(valid_display_id("display 1"));
  EXPECT_FALSE(valid_display_id("d\xC3\xA9"));
  EXPECT_TRUE(valid_display_label(""));
  EXPECT_TRUE(valid_display_label("\xC3\xA9\xE2\x82\xAC Dell U2720Q"));
  EXPECT_TRUE(valid_display_label(std::string(96, 'l')));
  EXPECT_FALSE(valid_display_label(std::string(97, 'l')));
  EXPECT_FALSE(valid_display_label("tab\there"));
  EXPECT_FALSE(valid_display_label("del\x7F"));
  EXPECT_FALSE(valid_display_label("c1\xC2\x85"));   // U+0085
  EXPECT_TRUE(valid_display_label("nbsp\xC2\xA0"));  // U+00A0 is not a control
  EXPECT_FALSE(valid_display_label("\xFF"));
}

TEST(DisplayJson, FormsAreExact) {
  const DisplayInfo d{"display-1", "Display 1", true, rect(-1, 2, 3, 4), false};
  EXPECT_EQ(json::write_compact(to_json(d)).value(),
            R"({"display_id":"display-1","label":"Display 1","primary":true,)"
            R"("bounds":{"left":-1,"top":2,"right":3,"bottom":4},"capture_available":false})");
  EXPECT_EQ(json::write_compact(to_json(DisplayViewStatus::kUnavailable)).value(), R"("unavailable")");
  const DisplayViewRequest r{1, "req-1", DisplayViewMode::kAll, 7, std::nullopt};
  EXPECT_EQ(json::write_compact(to_json(r)).value(),
            R"({"v":1,"request_id":"req-1","mode":"all","topology_revision":7,"display_id":null})");
}

TEST(DisplayViewRequestReader, ObjectAndArrayForms) {
  struct Case {
    const char* text;
    std::optional<DisplayViewRequest> want;
  };
  const DisplayViewRequest primary{1, "r", DisplayViewMode::kPrimary, 0, std::nullopt};
  const DisplayViewRequest single{1, "r", DisplayViewMode::kSingle, 18446744073709551615u, "display-2"};
  const Case cases[] = {
      {R"({"v":1,"request_id":"r","mode":"primary","topology_revision":0})", primary},
      {R"({"v":1,"request_id":"r","mode":"primary","topology_revision":0,"display_id":null})", primary},
      {R"({"extra":[1],"v":1,"request_id":"r","mode":"primary","topology_revision":0})", primary},
      {R"([1,"r","primary",0])", primary},
      {R"([1,"r","primary",0,null])", primary},
      {R"([1,"r","single",18446744073709551615,"display-2"])", single},
      {R"({"v":2,"request_id":"","mode":"all","topology_revision":3})",
       DisplayViewRequest{2, "", DisplayViewMode::kAll, 3, std::nullopt}},
      {R"([1,"r","primary"])", std::nullopt},
      {R"([1,"r","primary",0,null,1])", std::nullopt},
      {R"({"v":1,"request_id":"r","mode":"PRIMARY","topology_revision":0})", std::nullopt},
      {R"({"v":1,"request_id":"r","mode":"primary","topology_revision":"0"})", std::nullopt},
      {R"({"v":1,"request_id":"r","mode":"primary","topology_revision":1.0})", std::nullopt},
      {R"({"v":1,"request_id":"r","mode":"primary","topology_revision":-1})", std::nullopt},
      {R"({"v":256,"request_id":"r","mode":"primary","topology_revision":0})", std::nullopt},
      {R"({"v":1,"request_id":"r","mode":"primary","topology_revision":18446744073709551616})", std::nullopt},
      {R"({"v":1,"request_id":5,"mode":"primary","topology_revision":0})", std::nullopt},
      {R"({"v":1,"request_id":"r","mode":"single","topology_revision":0,"display_id":7})", std::nullopt},
      {R"({"request_id":"r","mode":"primary","topology_revision":0})", std::nullopt},
      {R"("primary")", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = json::parse(c.text);
    ASSERT_TRUE(parsed.ok());
    auto read = read_display_view_request(*parsed);
    if (c.want) {
      ASSERT_TRUE(read.ok()) << read.error().message();
      EXPECT_EQ(*read, *c.want);
    } else {
      EXPECT_FALSE(read.ok());
    }
  }
}

TEST(DisplayViewRequestReader, WrittenRequestReadsBack) {
  const DisplayViewRequest r{1, "req", DisplayViewMode::kSingle, 9, "display-3"};
  auto back = read_display_view_request(to_json(r));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, r);
}

TEST(DisplayViewError, TextIsTheVariantName) {
  EXPECT_EQ(message(DisplayViewError::kInvalidRequest), "InvalidRequest");
  EXPECT_EQ(message(DisplayViewError::kOutsideDisplay), "OutsideDisplay");
  EXPECT_EQ(message(DisplayViewError::kStalePeer), "StalePeer");
}

}  // namespace
}  // namespace ostrel::service
