/*
 * Checks the update feed in both directions: items written by updateFeedItemXML and updateFeedXML
 * must come back equal from parseUpdateFeed, and damaged input must give an error of the right
 * kind. release() supplies a complete item, and the refusal cases are made by cutting or replacing
 * one piece of its XML.
 */
#include "Platform/Update/UpdateFeed.h"

#include <gtest/gtest.h>

namespace duvela::platform {
namespace {

// Sets what a usable item needs and leaves the critical flag, notes and minimum system at their
// defaults, so a test adds just what it is about.
UpdateFeedItem release(std::string version) {
    UpdateFeedItem item;
    item.version = version;
    item.displayVersion = version;
    item.url = "https://updates.test/duvela-" + version + ".tar.gz";
    item.length = 1234;
    item.signature = "c2lnbmF0dXJl";
    return item;
}

TEST(UpdateFeed, WhatTheReleaseCommandWritesReadsBack) {
    auto critical = release("1.5");
    critical.critical = true;
    // The "&", "<" and ">" would break the XML or change its meaning unless the writer escapes
    // them and the parser restores them.
    critical.releaseNotes = "https://duvela.app/release-notes/#v1.5?a=1&b=<2>";
    critical.minimumSystem = "12";
    const auto plain = release("1.4.1");
    const auto feed =
        parseUpdateFeed(updateFeedXML({updateFeedItemXML(plain), updateFeedItemXML(critical)}));
    ASSERT_TRUE(feed.has_value()) << feed.error().description();
    // Compares whole items in the order they were written; the feed is not sorted by version.
    EXPECT_EQ(*feed, (std::vector{plain, critical}));
}

// Anything that is not a well-formed feed of complete items is refused as a whole.
TEST(UpdateFeed, GarbageAndIncompleteItemsAreRefused) {
    const std::string good = updateFeedItemXML(release("1.5"));
    const auto without = [&](const std::string& piece) {
        std::string item = good;
        // If the piece is not in the item, find gives npos and erase throws, so a change in the
        // writer's format cannot turn a case into an unchanged item. The replace below behaves the
        // same way.
        item.erase(item.find(piece), piece.size());
        return updateFeedXML({item});
    };
    const auto replaced = [&](const std::string& from, const std::string& to) {
        std::string item = good;
        item.replace(item.find(from), from.size(), to);
        return updateFeedXML({item});
    };
    // The HTML page is well-formed, so it fails as "not a feed" and not as "not XML". The
    // oversized case is nothing but spaces, which is no XML either, so the size has to be judged
    // before parsing.
    const std::vector<std::pair<std::string, UpdateFeedError::Kind>> cases = {
        {"", UpdateFeedError::Kind::notXML},
        {"<html><body>502</body></html>", UpdateFeedError::Kind::notFeed},
        {"<rss><channel><item>", UpdateFeedError::Kind::notXML},
        {"<?xml version=\"1.0\"?><!DOCTYPE rss [<!ENTITY a \"aaaa\">]><rss>&a;</rss>",
         UpdateFeedError::Kind::notFeed},
        {std::string(maxUpdateFeedBytes + 1, ' '), UpdateFeedError::Kind::tooLarge},
        {without("<duvela:version>1.5</duvela:version>"), UpdateFeedError::Kind::badItem},
        {replaced("https://updates.test", "http://updates.test"), UpdateFeedError::Kind::badItem},
        {replaced("length=\"1234\"", "length=\"12x\""), UpdateFeedError::Kind::badItem},
        {replaced("length=\"1234\"", "length=\"-1\""), UpdateFeedError::Kind::badItem},
        {replaced("duvela:signature=\"c2lnbmF0dXJl\"", ""), UpdateFeedError::Kind::badItem},
    };
    for (const auto& [xml, kind] : cases) {
        // Cut to 120 characters because one input is larger than the whole permitted feed.
        SCOPED_TRACE(xml.substr(0, 120));
        const auto feed = parseUpdateFeed(xml);
        ASSERT_FALSE(feed.has_value());
        EXPECT_EQ(feed.error().kind, kind);
    }
}

}  // namespace
}  // namespace duvela::platform
