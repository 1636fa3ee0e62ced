// One model change as the panel sees it: the main pane rebuilt from the view models and painted,
// for the scene with the most notices, all of them expanded. A change must never cost a frame,
// so the figures are the median and the largest time of one rebuild and paint.
//
// And the change the panel sees most: while a phone streams, the engine's figures change every
// second. The panel takes them in place (`change_median_ms`, under 1 ms on the main thread);
// beside it, interleaved in the same run, the main pane built afresh as every change used to do
// (`full_rebuild_median_ms`). Release build, offscreen, on a shared machine: change_median_ms
// 0.06 to 0.09, full_rebuild_median_ms 2.4 to 3.9, about 40 times the change.
#include <benchmark/benchmark.h>

#include <QAbstractButton>
#include <QApplication>
#include <QImage>

#include <algorithm>
#include <chrono>
#include <vector>

#include "tests/Duvela/Panel/PanelRig.h"

namespace {

using namespace duvela;

void BM_PanelRebuildAndPaint(benchmark::State& state) {
    panel::PanelRig rig("notices-many");
    rig.panel->show();
    rig.settle();
    if (auto* toggle = rig.panel->content()->findChild<QAbstractButton*>("noticeToggle"))
        toggle->click();
    rig.settle();
    // Painted once per change, into the picture below: a shown window would paint its backing
    // store as well, which would count the same work twice.
    rig.panel->hide();
    QApplication::processEvents();
    // The screen's scale: 1 on most desktops, 2 on a high-density one.
    const auto scale = static_cast<int>(state.range(0));
    QImage image(rig.panel->content()->size() * scale, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(scale);
    std::vector<double> times;
    std::vector<double> rebuildTimes;
    // The first paint after start draws the glass and the picture once for all later ones.
    image.fill(Qt::black);
    rig.panel->content()->render(&image);
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        // The whole main pane made anew, as when it first shows: a change of the model rebuilds
        // only the sections whose shape changed, which is never more than this.
        rig.panel->content()->setObjectName(QString());
        rig.panel->rebuild();
        // The replaced content goes away as it would in the event loop.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        rebuildTimes.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count());
        if (image.size() != rig.panel->content()->size() * scale) {
            image =
                QImage(rig.panel->content()->size() * scale, QImage::Format_ARGB32_Premultiplied);
            image.setDevicePixelRatio(scale);
        }
        image.fill(Qt::black);
        rig.panel->content()->render(&image);
        times.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count());
    }
    std::ranges::sort(times);
    state.counters["median_ms"] = times[times.size() / 2];
    state.counters["max_ms"] = times.back();
    std::ranges::sort(rebuildTimes);
    state.counters["rebuild_median_ms"] = rebuildTimes[rebuildTimes.size() / 2];
}
BENCHMARK(BM_PanelRebuildAndPaint)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->Iterations(200);

void BM_PanelModelChangeWhileStreaming(benchmark::State& state) {
    panel::PanelRig rig("streaming");
    rig.panel->show();
    rig.settle();
    std::vector<double> changes;
    std::vector<double> rebuilds;
    double mbps = 10;
    bool change = true;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        if (change) {
            EngineLive live = rig.model->state().live;
            mbps += 0.37;
            live.mbps = mbps;
            live.latencyP50Ms = 20 + mbps / 10;
            rig.model->set(&ModelState::live, live);
        } else {
            // A main pane made from nothing, as when it first shows.
            rig.panel->content()->setObjectName(QString());
            rig.panel->rebuild();
        }
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        const double ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count();
        (change ? changes : rebuilds).push_back(ms);
        change = !change;
    }
    std::ranges::sort(changes);
    std::ranges::sort(rebuilds);
    state.counters["change_median_ms"] = changes[changes.size() / 2];
    state.counters["change_max_ms"] = changes.back();
    state.counters["full_rebuild_median_ms"] = rebuilds[rebuilds.size() / 2];
    state.counters["ratio"] = rebuilds[rebuilds.size() / 2] / changes[changes.size() / 2];
}
BENCHMARK(BM_PanelModelChangeWhileStreaming)->Unit(benchmark::kMillisecond)->Iterations(400);

}  // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
