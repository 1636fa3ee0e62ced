/*
 * Creates virtual displays through Objective-C classes looked up by name at run time, after
 * comparing their selectors and type encodings with fixed tables. makeDisplay() goes through a
 * fixed order: checks, descriptor, display, settings with modes, applySettings:, then a read-back
 * for the diagnostics. The handle it returns owns the display object and a step that later swaps
 * the mode list, built by the same makeSettings(). A mismatch among the required selectors stops
 * creation; one among the read-back selectors costs just the read-back, unless the experimental
 * deadline is configured. verificationReport() puts the same checks into text.
 */
#include "DuvelaMacCore/Display/CGVirtualDisplayProvider.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace duvela {

using platform::ObjectRef;
using platform::RuntimeClass;
using platform::RuntimeValue;

// Each row holds a class, a selector and the expected Objective-C type encoding; a row without one
// is checked for presence alone. In "v20@0:8I16" the method returns void, takes 20 bytes of
// arguments, has self at 0, the selector at 8 and an unsigned 32-bit integer at 16. The values
// sent below must have these very types, so a changed row needs a matching change at its send().
const std::array<CGVirtualDisplayProvider::SelectorRow, 17>
    CGVirtualDisplayProvider::requiredSelectors = {{
        {"CGVirtualDisplayDescriptor", "init", std::nullopt},
        {"CGVirtualDisplayDescriptor", "setName:", "v24@0:8@16"},
        {"CGVirtualDisplayDescriptor", "setMaxPixelsWide:", "v20@0:8I16"},
        {"CGVirtualDisplayDescriptor", "setMaxPixelsHigh:", "v20@0:8I16"},
        {"CGVirtualDisplayDescriptor", "setSizeInMillimeters:", "v32@0:8{CGSize=dd}16"},
        {"CGVirtualDisplayDescriptor", "setVendorID:", "v20@0:8I16"},
        {"CGVirtualDisplayDescriptor", "setProductID:", "v20@0:8I16"},
        {"CGVirtualDisplayDescriptor", "setSerialNumber:", "v20@0:8I16"},
        {"CGVirtualDisplayDescriptor", "setQueue:", "v24@0:8@16"},
        {"CGVirtualDisplayDescriptor", "setTerminationHandler:", "v24@0:8@?16"},
        {"CGVirtualDisplaySettings", "init", std::nullopt},
        {"CGVirtualDisplaySettings", "setHiDPI:", "v20@0:8I16"},
        {"CGVirtualDisplaySettings", "setModes:", "v24@0:8@16"},
        {"CGVirtualDisplayMode", "initWithWidth:height:refreshRate:", "@32@0:8I16I20d24"},
        {"CGVirtualDisplay", "initWithDescriptor:", "@24@0:8@16"},
        {"CGVirtualDisplay", "applySettings:", "B24@0:8@16"},
        {"CGVirtualDisplay", "displayID", "I16@0:8"},
    }};

// Used as a whole: one missing or different row turns off the entire read-back. The setter for the
// refresh deadline is here too, because creation needs it just when that option is set.
const std::array<CGVirtualDisplayProvider::SelectorRow, 14>
    CGVirtualDisplayProvider::readBackSelectors = {{
        {"CGVirtualDisplaySettings", "setRefreshDeadline:", "v24@0:8d16"},
        {"CGVirtualDisplaySettings", "refreshDeadline", "d16@0:8"},
        {"CGVirtualDisplayMode", "width", "I16@0:8"},
        {"CGVirtualDisplayMode", "height", "I16@0:8"},
        {"CGVirtualDisplayMode", "refreshRate", "d16@0:8"},
        {"CGVirtualDisplay", "hiDPI", "I16@0:8"},
        {"CGVirtualDisplay", "vendorID", "I16@0:8"},
        {"CGVirtualDisplay", "productID", "I16@0:8"},
        {"CGVirtualDisplay", "serialNumber", "I16@0:8"},
        {"CGVirtualDisplay", "serialNum", "I16@0:8"},
        {"CGVirtualDisplay", "maxPixelsWide", "I16@0:8"},
        {"CGVirtualDisplay", "maxPixelsHigh", "I16@0:8"},
        {"CGVirtualDisplay", "modes", "@16@0:8"},
        {"CGVirtualDisplay", "name", "@16@0:8"},
    }};

namespace {

std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out += separator;
        out += parts[i];
    }
    return out;
}

// A double as the texts of this layer write it: "60.0", "59.94".
std::string doubleText(double value) {
    // Handled before the number formatter. NaN can get here from replace(), which rejects it and
    // prints it in the error.
    if (!std::isfinite(value)) return std::isnan(value) ? "nan" : (value > 0 ? "inf" : "-inf");
    std::string out;
    appendShortestDouble(value, out);
    return out;
}

// An answer of another type becomes 0. For displayID that is treated as a failure; in the
// read-back a 0 may mean either a real 0 or an unexpected type.
std::uint32_t uint32Of(const RuntimeValue& v) {
    if (const auto* p = std::get_if<std::uint32_t>(&v)) return *p;
    return 0;
}

double doubleOf(const RuntimeValue& v) {
    if (const auto* p = std::get_if<double>(&v)) return *p;
    return 0;
}

// Null stands for both a nil object and an answer that is no object, so callers need one test
// after each init.
ObjectRef objectOf(const RuntimeValue& v) {
    if (const auto* p = std::get_if<ObjectRef>(&v)) return *p;
    return nullptr;
}

// Plain pointers into the runtime, not owned. The replace step copies them and therefore also
// holds the runtime.
struct Classes {
    const RuntimeClass* descriptor;
    const RuntimeClass* settings;
    const RuntimeClass* mode;
    const RuntimeClass* display;
};

// Builds the mode objects first and the settings object last, and applies nothing, so an error
// here leaves an existing display as it was. Both creation and replace() come through it.
std::expected<ObjectRef, VirtualDisplayError> makeSettings(const platform::ObjectRuntime& runtime,
                                                           const std::vector<LogicalSize>& modes,
                                                           const VirtualDisplayConfig& config,
                                                           const RuntimeClass& modeClass,
                                                           const RuntimeClass& settingsClass) {
    std::vector<ObjectRef> modeObjects;
    for (const auto& m : modes) {
        std::int64_t w = m.width, h = m.height;
        // With scale 2 a logical 1920x1080 is sent as 3840x2160 in pixel units, and unchanged
        // otherwise.
        if (config.modeUnits == ModeUnits::pixels) {
            w *= config.scale;
            h *= config.scale;
        }
        // The initializer takes unsigned 32-bit sizes. Without this limit 4294967296 would wrap to
        // 0 in the casts below.
        constexpr std::int64_t limit = std::int64_t{1} << 32;
        if (w < 1 || h < 1 || w >= limit || h >= limit)
            return std::unexpected(VirtualDisplayError::creationFailed(
                fmt::format("モードの大きさが範囲の外（{}x{}）", w, h)));
        auto mode = objectOf(runtime.send(
            runtime.alloc(modeClass), "initWithWidth:height:refreshRate:",
            {static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h), config.refreshRate}));
        if (!mode)
            return std::unexpected(VirtualDisplayError::creationFailed(
                fmt::format("Mode の init が nil を返した（{}x{}）", w, h)));
        modeObjects.push_back(std::move(mode));
    }
    auto settings = objectOf(runtime.send(runtime.alloc(settingsClass), "init"));
    if (!settings)
        return std::unexpected(
            VirtualDisplayError::creationFailed("Settings の init が nil を返した"));
    // Any scale above 1 switches HiDPI on. The explicit 32-bit type matches the setter's "I"
    // encoding.
    runtime.send(settings, "setHiDPI:", {std::uint32_t{config.scale > 1 ? 1u : 0u}});
    runtime.send(settings, "setModes:", {std::move(modeObjects)});
    // makeDisplay() has already refused a configuration with a deadline if this setter is missing
    // or differs, and replace() works from that same configuration.
    if (config.experimentalRefreshDeadline)
        runtime.send(settings, "setRefreshDeadline:", {*config.experimentalRefreshDeadline});
    return settings;
}

JSONValue::Array readBackModes(const platform::ObjectRuntime& runtime, const ObjectRef& display,
                               const RuntimeClass& modeClass) {
    JSONValue::Array result;
    auto modes = runtime.send(display, "modes");
    const auto* list = std::get_if<std::vector<ObjectRef>>(&modes);
    // An answer that is no list of objects gives an empty array, the same as a display without
    // modes.
    if (!list) return result;
    for (const auto& element : *list) {
        // The class must be the very one looked up, not a subclass, before the mode selectors are
        // sent. Other elements, null included, are recorded by their type name, so the entry is
        // not lost.
        if (element && element->runtimeClass() == &modeClass) {
            result.push_back(
                JSONValue::object({{"w", uint32Of(runtime.send(element, "width"))},
                                   {"h", uint32Of(runtime.send(element, "height"))},
                                   {"refresh", doubleOf(runtime.send(element, "refreshRate"))}}));
        } else {
            result.emplace_back("不明な要素: " + platform::runtimeTypeName(RuntimeValue(element)));
        }
    }
    return result;
}

// Holds the display object; the replace step receives it as an argument instead of capturing it,
// so release() really drops this handle's reference. After that the id and diagnostics still
// answer, while replace() fails as unavailable.
class CGVirtualDisplayHandle final : public VirtualDisplayHandle {
  public:
    using ReplaceStep = std::function<std::expected<LogFields, VirtualDisplayError>(
        const ObjectRef&, const std::vector<LogicalSize>&, std::optional<double>)>;

    CGVirtualDisplayHandle(ObjectRef display, std::uint32_t id, LogFields diagnostics,
                           ReplaceStep replace)
        : display_(std::move(display)),
          id_(id),
          diagnostics_(std::move(diagnostics)),
          replace_(std::move(replace)) {}

    std::uint32_t displayID() const override { return id_; }
    const LogFields& diagnostics() const override { return diagnostics_; }
    void release() override { display_.reset(); }

    // Checks what can be checked without the runtime, then hands over to the step made in
    // makeDisplay(). Without a rate, the one from creation is used.
    std::expected<LogFields, VirtualDisplayError> replace(
        const std::vector<LogicalSize>& modes, std::optional<double> refreshRate) override {
        if (!display_) return std::unexpected(VirtualDisplayError::unavailable("削除済み"));
        if (modes.empty())
            return std::unexpected(VirtualDisplayError::applySettingsFailed("モードが空"));
        // Accepts rates above 0 and up to 240 inclusive. The test is written as a negation so that
        // NaN is refused as well.
        if (refreshRate && !(*refreshRate > 0 && *refreshRate <= 240))
            return std::unexpected(VirtualDisplayError::applySettingsFailed(
                "書き換えの回数が範囲の外（" + doubleText(*refreshRate) + "）"));
        return replace_(display_, modes, refreshRate);
    }

  private:
    ObjectRef display_;
    std::uint32_t id_;
    LogFields diagnostics_;
    ReplaceStep replace_;
};

}  // namespace

CGVirtualDisplayProvider::CGVirtualDisplayProvider(
    std::shared_ptr<platform::ObjectRuntime> runtime,
    std::shared_ptr<platform::Queue> terminationQueue)
    : runtime_(std::move(runtime)), terminationQueue_(std::move(terminationQueue)) {}

std::vector<std::string> CGVirtualDisplayProvider::selectorProblems(
    std::span<const SelectorRow> rows) const {
    std::vector<std::string> problems;
    for (const auto& row : rows) {
        const auto* cls = runtime_->classNamed(std::string(row.className));
        // Not counted as a problem here; unavailableReason() reports missing classes before it
        // looks at selectors.
        if (!cls) continue;
        std::string selector(row.selector);
        if (!runtime_->instancesRespond(*cls, selector)) {
            problems.push_back(fmt::format("{} に -{} が無い", row.className, row.selector));
            // Without the method there is no encoding to compare, so each row adds at most one
            // problem.
            continue;
        }
        if (!row.encoding) continue;
        auto found = runtime_->instanceMethodEncoding(*cls, selector);
        // The text must match exactly, offsets included. An encoding that cannot be read is a
        // mismatch too, so doubt leads to refusal rather than to a call with wrong argument types.
        if (found && *found == *row.encoding) continue;
        problems.push_back(fmt::format("{} -{} の型が想定と違う（想定 {}、実際 {}）", row.className,
                                       row.selector, *row.encoding,
                                       found ? *found : std::string("取得不可")));
    }
    return problems;
}

// No value means creation may be tried. All missing classes are named in one message; the
// selectors are examined when every class exists.
std::optional<VirtualDisplayError> CGVirtualDisplayProvider::unavailableReason() const {
    std::vector<std::string> missing;
    for (auto name : classNames)
        if (!runtime_->classNamed(std::string(name)))
            missing.push_back(fmt::format("クラス {} が見つからない", name));
    if (!missing.empty()) return VirtualDisplayError::unavailable(joined(missing, "; "));
    auto problems = selectorProblems(requiredSelectors);
    if (!problems.empty()) return VirtualDisplayError::unavailable(joined(problems, "; "));
    return std::nullopt;
}

std::expected<std::unique_ptr<VirtualDisplayHandle>, VirtualDisplayError>
CGVirtualDisplayProvider::makeDisplay(const VirtualDisplayConfig& config,
                                      std::function<void()> onTerminate) {
    // Must come before any message is sent, since the sends below rely on the checked selectors
    // and encodings.
    if (auto reason = unavailableReason()) return std::unexpected(*reason);
    // Worked out once: it decides here about the deadline option, later about the read-back, and
    // is kept for every later replace().
    auto readBackProblems = selectorProblems(readBackSelectors);
    if (config.experimentalRefreshDeadline && !readBackProblems.empty())
        return std::unexpected(VirtualDisplayError::unavailable(
            "実験用の設定に要るセレクタが無い: " + joined(readBackProblems, "; ")));

    const auto pixelWidth = config.pixelWidth(), pixelHeight = config.pixelHeight();
    // Odd pixel sizes, in the main size or in a requested mode, are refused before any object is
    // made; the message lists the modes to show which one is at fault.
    if (pixelWidth % 2 != 0 || pixelHeight % 2 != 0 || !config.pixelSizesEven()) {
        std::vector<std::string> quoted;
        for (const auto& m : config.requestedModes())
            quoted.push_back("\"" + m.description() + "\"");
        return std::unexpected(VirtualDisplayError::creationFailed(
            fmt::format("ピクセル寸法が奇数（{}x{}、モード [{}]）", pixelWidth, pixelHeight,
                        joined(quoted, ", "))));
    }

    Classes classes{runtime_->classNamed("CGVirtualDisplayDescriptor"),
                    runtime_->classNamed("CGVirtualDisplaySettings"),
                    runtime_->classNamed("CGVirtualDisplayMode"),
                    runtime_->classNamed("CGVirtualDisplay")};
    // The pointers are dereferenced from here on, so each must be present even though the check
    // above has passed.
    if (!classes.descriptor || !classes.settings || !classes.mode || !classes.display)
        return std::unexpected(VirtualDisplayError::unavailable("クラスの取得に失敗"));

    auto descriptor = objectOf(runtime_->send(runtime_->alloc(*classes.descriptor), "init"));
    if (!descriptor)
        return std::unexpected(
            VirtualDisplayError::creationFailed("Descriptor の init が nil を返した"));
    // All properties are set before initWithDescriptor: receives the descriptor; later changes go
    // through settings objects instead.
    runtime_->send(descriptor, "setName:", {config.name});
    runtime_->send(descriptor,
                   "setMaxPixelsWide:", {static_cast<std::uint32_t>(config.maxPixelsWide())});
    runtime_->send(descriptor,
                   "setMaxPixelsHigh:", {static_cast<std::uint32_t>(config.maxPixelsHigh())});
    // Pixels to millimetres by way of inches: 2560 pixels at 160 per inch are 16 inches, or 406.4
    // mm. The cast to double comes first, so no fraction is lost.
    runtime_->send(
        descriptor, "setSizeInMillimeters:",
        {platform::RuntimeSize{static_cast<double>(pixelWidth) / config.pixelsPerInch * 25.4,
                               static_cast<double>(pixelHeight) / config.pixelsPerInch * 25.4}});
    runtime_->send(descriptor, "setVendorID:", {config.vendorID});
    runtime_->send(descriptor, "setProductID:", {config.productID});
    runtime_->send(descriptor, "setSerialNumber:", {config.serialNumber});
    // Held weakly so that the descriptor does not prolong the queue's life. A block arriving after
    // the queue is gone is dropped, and the termination callback inside it does not run.
    std::weak_ptr<platform::Queue> weakQueue = terminationQueue_;
    auto queue = std::make_shared<std::function<void(platform::RuntimeBlock)>>(
        [weakQueue](platform::RuntimeBlock block) {
            if (auto q = weakQueue.lock()) q->post(std::move(block));
        });
    runtime_->send(descriptor, "setQueue:", {platform::RuntimeQueue(queue)});
    // The wrapper lets callers pass an empty callback.
    runtime_->send(descriptor, "setTerminationHandler:",
                   {platform::RuntimeBlock([onTerminate = std::move(onTerminate)] {
                       if (onTerminate) onTerminate();
                   })});

    auto display = objectOf(
        runtime_->send(runtime_->alloc(*classes.display), "initWithDescriptor:", {descriptor}));
    if (!display)
        return std::unexpected(
            VirtualDisplayError::creationFailed("initWithDescriptor: が nil を返した"));
    const auto displayID = uint32Of(runtime_->send(display, "displayID"));
    // 0 is the system's null display id, and also what uint32Of() gives for an unexpected answer.
    // Returning drops the display object made above.
    if (displayID == 0)
        return std::unexpected(VirtualDisplayError::creationFailed("displayID が 0"));

    // The display already exists at this point; an error on the way out releases the local
    // reference to it.
    auto settings =
        makeSettings(*runtime_, config.requestedModes(), config, *classes.mode, *classes.settings);
    if (!settings) return std::unexpected(settings.error());
    const bool pixels = config.modeUnits == ModeUnits::pixels;
    // Chosen in the same units makeSettings() sends, so the error text and the diagnostics show
    // the size actually requested.
    const auto requestedW = pixels ? pixelWidth : config.logicalWidth;
    const auto requestedH = pixels ? pixelHeight : config.logicalHeight;
    auto applied = runtime_->send(display, "applySettings:", {*settings});
    const auto* ok = std::get_if<bool>(&applied);
    // An answer that is not a bool counts as a refusal too.
    if (!ok || !*ok)
        return std::unexpected(VirtualDisplayError::applySettingsFailed(
            fmt::format("applySettings: が NO を返した（mode {}x{}@{}）", requestedW, requestedH,
                        doubleText(config.refreshRate))));

    LogFields diagnostics;
    diagnostics["provider"] = std::string(providerName);
    diagnostics["requested_mode"] =
        JSONValue::object({{"w", requestedW}, {"h", requestedH}, {"refresh", config.refreshRate}});
    diagnostics["requested_mode_count"] = config.requestedModes().size();
    const bool readBackOK = readBackProblems.empty();
    // The id can still be given because displayID belongs to the required selectors; the reasons
    // for skipping go beside it.
    if (!readBackOK) {
        diagnostics["readback"] = JSONValue::object(
            {{"display_id", displayID}, {"skipped", joined(readBackProblems, "; ")}});
    } else {
        auto name = runtime_->send(display, "name");
        const auto* nameText = std::get_if<std::string>(&name);
        auto readUInt = [&](const char* selector) {
            return JSONValue(uint32Of(runtime_->send(display, selector)));
        };
        diagnostics["readback"] = JSONValue::object({
            {"display_id", displayID},
            {"hiDPI", readUInt("hiDPI")},
            {"vendorID", readUInt("vendorID")},
            {"productID", readUInt("productID")},
            {"serialNumber", readUInt("serialNumber")},
            {"serialNum", readUInt("serialNum")},
            {"maxPixelsWide", readUInt("maxPixelsWide")},
            {"maxPixelsHigh", readUInt("maxPixelsHigh")},
            {"name", nameText ? JSONValue(*nameText) : JSONValue()},
            {"modes", JSONValue(readBackModes(*runtime_, display, *classes.mode))},
        });
        // Read from the settings object, not from the display, so it shows what the object
        // accepted.
        diagnostics["settings_refresh_deadline"] =
            doubleOf(runtime_->send(*settings, "refreshDeadline"));
    }

    // Captures copies and a shared runtime instead of this provider, so a handle keeps working
    // after the provider is destroyed.
    auto runtime = runtime_;
    auto replaceStep =
        [runtime, config, classes, readBackOK](
            const ObjectRef& target, const std::vector<LogicalSize>& modes,
            std::optional<double> rate) -> std::expected<LogFields, VirtualDisplayError> {
        // A fresh copy for each call, so a new rate lasts for that call alone: after creation at
        // 60 and a replace at 30, a replace without a rate asks for 60 again.
        auto used = config;
        if (rate) used.refreshRate = *rate;
        auto settings = makeSettings(*runtime, modes, used, *classes.mode, *classes.settings);
        if (!settings) return std::unexpected(settings.error());
        // Unlike at creation, a refusal is not an error here: the record is returned with
        // apply_settings_ok false, and callers have to look at that field.
        auto answer = runtime->send(target, "applySettings:", {*settings});
        const auto* applied = std::get_if<bool>(&answer);
        JSONValue::Array requested;
        for (const auto& m : modes) requested.emplace_back(m.description());
        LogFields result;
        result["apply_settings_ok"] = applied != nullptr && *applied;
        result["requested"] = JSONValue(std::move(requested));
        result["requested_refresh"] = used.refreshRate;
        result["readback_modes"] =
            readBackOK ? JSONValue(readBackModes(*runtime, target, *classes.mode)) : JSONValue();
        // Asked again, so that a caller can see whether the display kept its id through the
        // change.
        result["display_id_after"] = uint32Of(runtime->send(target, "displayID"));
        return result;
    };
    return std::make_unique<CGVirtualDisplayHandle>(std::move(display), displayID,
                                                    std::move(diagnostics), std::move(replaceStep));
}

// Sends no messages and makes no display: it just looks up classes and their method tables, so it
// can run where creation would be refused.
std::vector<std::string> CGVirtualDisplayProvider::verificationReport() const {
    std::vector<std::string> lines;
    if (auto reason = unavailableReason())
        lines.push_back("照合結果: " + reason->description());
    else
        lines.push_back("照合結果: 必要なクラス・セレクタ・型エンコーディングはすべて一致");
    auto readBack = selectorProblems(readBackSelectors);
    lines.push_back(readBack.empty() ? "読み戻し用: すべて一致"
                                     : "読み戻し用（作成には使わない）: " + joined(readBack, "; "));
    for (auto name : classNames) {
        const auto* cls = runtime_->classNamed(std::string(name));
        if (!cls) {
            lines.push_back(fmt::format("== {}: 見つからない", name));
            continue;
        }
        const auto* super = runtime_->superclassOf(*cls);
        // Falls back from the resolved superclass to the name recorded in the class, and to "-"
        // when there is neither.
        lines.push_back(fmt::format("== {} (super: {})", name,
                                    super                         ? super->name
                                    : cls->superclassName.empty() ? std::string("-")
                                                                  : cls->superclassName));
        std::vector<std::string> props, instance, klass;
        for (const auto& [prop, attrs] : cls->properties)
            props.push_back("  prop " + prop + " " + attrs.value_or("?"));
        for (const auto& [sel, method] : cls->instanceMethods)
            instance.push_back("  - " + sel + " " + method.typeEncoding.value_or("?"));
        for (const auto& [sel, method] : cls->classMethods)
            klass.push_back("  + " + sel + " " + method.typeEncoding.value_or("?"));
        // Sorted within each group, properties first, then instance and class methods, so that two
        // reports can be compared line by line.
        for (auto* group : {&props, &instance, &klass}) {
            std::sort(group->begin(), group->end());
            lines.insert(lines.end(), group->begin(), group->end());
        }
    }
    return lines;
}

namespace VirtualDisplayProviders {
// Hands out the provider by its base type. Availability is not tested here but when makeDisplay()
// or unavailableReason() is called.
std::unique_ptr<VirtualDisplayProvider> makeDefault(
    std::shared_ptr<platform::ObjectRuntime> runtime,
    std::shared_ptr<platform::Queue> terminationQueue) {
    return std::make_unique<CGVirtualDisplayProvider>(std::move(runtime),
                                                      std::move(terminationQueue));
}
}  // namespace VirtualDisplayProviders

}  // namespace duvela
