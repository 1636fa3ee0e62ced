/*
 * Sets up a model over in-memory settings with two devices and a failed phase, then checks the
 * report text made from it and from fixed system facts. Model and system go through factsFrom into
 * a plain value, and text turns that value into the summary. After a change to the model or the
 * system the test gathers the facts again, since the earlier value stays as it was.
 */
#include "Duvela/Support/ReportSummaryFacts.h"

#include <gtest/gtest.h>

#include "Platform/Runtime/ManualQueue.h"
#include "Platform/Settings/MemorySettingsStore.h"

namespace duvela {
namespace {

TEST(ReportSummaryFacts, TheModelsStateReachesTheSummary) {
    auto main = std::make_shared<platform::ManualMainQueue>();
    auto store = std::make_shared<platform::MemorySettingsStore>();
    (void)store->set("linkKeyDevices", platform::SettingValue::strings({"B"}));
    MacAppModel::Services services;
    services.main = main;
    services.settings = store;
    auto model = MacAppModel::make(std::move(services), std::nullopt);
    PairedDevice a("A", "iPhone", "iPhone18,1", {});
    a.appVersion = "2.1";
    // Only A has a version, which gives "2.1、-" in the summary. With B alone in linkKeyDevices,
    // the key line counts one iPhone, not two.
    model->set(&ModelState::devices,
               std::vector<PairedDevice>{a, PairedDevice("B", "iPhone", {}, {})});
    model->setPhase(ModelState::Phase::failed(
        EngineFailure{EngineFailure::Kind::permission, "画面収録の許可がありません"}));
    main->runUntilIdle();

    platform::FixedSystemFacts system;
    system.model = "ThinkPad X1";
    system.version = "6.12.8";
    system.distributionName = "Debian GNU/Linux 13 (trixie)";
    const auto facts = ReportSummary::factsFrom(*model, system, "1.0 (7)", {});
    const auto text = ReportSummary::text(facts);
    // A line break at the start or end of a piece ties it to the edge of a line, so extra text
    // there would fail the match.
    for (const std::string piece :
         {"\nアプリ：Duvela 1.0 (7)", "\nMac：ThinkPad X1、-\n",
          "\n登録した iPhone の Duvela：2.1、-\n",
          "\nつなぐ鍵：受け入れていない（共通の鍵の iPhone 1 台）",
          "\n状態：エラー（permission：画面収録の許可がありません）、受け入れ オフ",
          "\nシステム：Debian GNU/Linux 13 (trixie)、Linux 6.12.8\n",
          "、iPhone を置く側 おまかせ、", "\n映した区間：なし\n",
          "\ncrashes/：Duvela が自分で書いたクラッシュの記録"})
        EXPECT_NE(text.find(piece), std::string::npos) << piece;
    // This system is described as it is: nothing in the summary says macOS did or holds it,
    // names a permission it has not, or repeats a fact.
    EXPECT_EQ(text.find("macOS"), std::string::npos) << text;
    EXPECT_EQ(text.find("ローカルネットワーク"), std::string::npos) << text;
    // Without a direct link its switch is nowhere to be seen: the connection line alone says so.
    const auto said = [&text](std::string_view what) {
        std::size_t count = 0;
        // Searches on from one byte past each hit, so no occurrence is skipped; npos ends the
        // loop.
        for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
            ++count;
        return count;
    };
    EXPECT_EQ(said("直接つなぐ"), 1u) << text;
    EXPECT_NE(text.find("、直接つなぐ この Mac では使えない、"), std::string::npos) << text;
    // Offering the link brings its switch into the text, and directConnect at false makes it read
    // オフ.
    model->set(&ModelState::directLinkOffered, true);
    model->set(&ModelState::directConnect, false);
    const auto offered = ReportSummary::text(ReportSummary::factsFrom(*model, system, "1", {}));
    EXPECT_NE(offered.find("、Wi-Fi が無い場所でも直接つなぐ オフ\n"), std::string::npos)
        << offered;
    system.distributionName.reset();
    // A dash takes the place of the absent distribution name, and the kernel part stays.
    EXPECT_EQ(ReportSummary::factsFrom(*model, system, "1.0 (7)", {}).osVersion, "-、Linux 6.12.8");
    EXPECT_TRUE(facts.createdAt.size() >= 20);
}

}  // namespace
}  // namespace duvela
