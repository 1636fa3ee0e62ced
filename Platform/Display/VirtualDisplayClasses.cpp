/*
 * Builds a registry of Objective-C-style classes whose methods drive a VirtualDisplayBackend. A
 * caller fills a descriptor, creates the display object with initWithDescriptor:, then passes it a
 * settings object holding mode objects through applySettings:. State travels in the objects'
 * ivars, keyed by property name, so the names and value types that callers store must match those
 * the init and apply methods read. The display object owns the backend's display and gives it up
 * with its last reference.
 */
#include "Platform/Display/VirtualDisplayClasses.h"

#include <cctype>
#include <string>

namespace duvela::platform {
namespace {

struct PropertyType {
    std::string encoding;   // as in a method type encoding
    std::string attribute;  // as in a property attribute text
    // Bytes the value takes as an argument; addProperty adds it to the setter's frame size.
    int size;
};

const PropertyType kUInt{"I", "TI", 4};
const PropertyType kDouble{"d", "Td", 8};
const PropertyType kString{"@", "T@\"NSString\",C", 8};
const PropertyType kArray{"@", "T@\"NSArray\",C", 8};
const PropertyType kSize{"{CGSize=dd}", "T{CGSize=dd}", 16};
const PropertyType kQueue{"@", "T@\"NSObject<OS_dispatch_queue>\",&", 8};
const PropertyType kBlock{"@?", "T@?,C", 8};

// Index 3 is the first letter after "set", so "vendorID" becomes "setVendorID:". The cast to
// unsigned char is needed because toupper is undefined for negative values.
std::string setterName(const std::string& property) {
    std::string name = "set" + property + ":";
    name[3] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[3])));
    return name;
}

// Registers the property text, a getter and, unless it is read-only, a setter. The lambdas capture
// the name by value because they outlive this call.
void addProperty(RuntimeClass& cls, const std::string& name, const PropertyType& type,
                 bool readOnly) {
    // A read-only UInt named displayID gives "TI,R,N,V_displayID"; a writable one has no ",R".
    cls.properties.emplace_back(name, type.attribute + (readOnly ? ",R" : "") + ",N,V_" + name);
    cls.instanceMethods[name] =
        RuntimeMethod{type.encoding + "16@0:8",
                      [name](const ObjectRef& self, std::span<const RuntimeValue>) -> RuntimeValue {
                          auto it = self->ivars().find(name);
                          return it == self->ivars().end() ? RuntimeValue{} : it->second;
                      }};
    if (readOnly) return;
    // The argument follows self at 0 and the selector at 8, so it starts at 16 and the frame is 16
    // plus its size: "v20@0:8I16" for a UInt, "v32@0:8{CGSize=dd}16" for a size.
    cls.instanceMethods[setterName(name)] = RuntimeMethod{
        "v" + std::to_string(16 + type.size) + "@0:8" + type.encoding + "16",
        [name](const ObjectRef& self, std::span<const RuntimeValue> args) -> RuntimeValue {
            // The value is stored without a type check; a wrong type shows only when ivar reads it
            // back as a default.
            if (!args.empty()) self->ivars()[name] = args[0];
            return {};
        }};
}

// Matches the exact variant type and converts nothing: a std::uint32_t of 60 read as double gives
// the fallback, not 60.0.
template <class T>
T value(const RuntimeValue& v, T fallback = {}) {
    if (const auto* p = std::get_if<T>(&v)) return *p;
    return fallback;
}

template <class T>
T ivar(const ObjectRef& o, const std::string& name) {
    auto it = o->ivars().find(name);
    return it == o->ivars().end() ? T{} : value<T>(it->second);
}

// Removes the display from the backend when the last reference to the display object goes.
struct LiveDisplay {
    std::weak_ptr<VirtualDisplayBackend> backend;
    DisplayID id = 0;
    // The backend is held weakly, so if it has already gone there is nothing left to remove. A
    // copy of this struct would remove the display a second time, so it is made once and shared by
    // pointer.
    ~LiveDisplay() {
        if (auto b = backend.lock()) b->removeVirtualDisplay(id);
    }
};

}  // namespace

std::shared_ptr<ObjectRuntime> makeVirtualDisplayRuntime(
    const std::shared_ptr<VirtualDisplayBackend>& backend) {
    auto runtime = std::make_shared<ObjectRuntime>();
    // The methods below capture this weak pointer so that the registry does not keep the backend
    // alive.
    std::weak_ptr<VirtualDisplayBackend> weakBackend = backend;

    RuntimeClass root;
    root.name = "NSObject";
    auto returnSelf = [](const ObjectRef& self, std::span<const RuntimeValue>) -> RuntimeValue {
        return self;
    };
    root.instanceMethods["init"] = RuntimeMethod{"@16@0:8", returnSelf};
    root.instanceMethods["self"] = RuntimeMethod{"@16@0:8", returnSelf};
    // These two carry only an encoding for callers that verify it; objects are made through
    // ObjectRuntime::alloc.
    root.classMethods["alloc"] = RuntimeMethod{"@16@0:8", {}};
    root.classMethods["new"] = RuntimeMethod{"@16@0:8", {}};
    runtime->addClass(std::move(root));

    RuntimeClass descriptor;
    descriptor.name = "CGVirtualDisplayDescriptor";
    descriptor.superclassName = "NSObject";
    addProperty(descriptor, "name", kString, false);
    addProperty(descriptor, "maxPixelsWide", kUInt, false);
    addProperty(descriptor, "maxPixelsHigh", kUInt, false);
    addProperty(descriptor, "sizeInMillimeters", kSize, false);
    addProperty(descriptor, "vendorID", kUInt, false);
    addProperty(descriptor, "productID", kUInt, false);
    addProperty(descriptor, "serialNumber", kUInt, false);
    addProperty(descriptor, "queue", kQueue, false);
    addProperty(descriptor, "terminationHandler", kBlock, false);
    runtime->addClass(std::move(descriptor));

    RuntimeClass settings;
    settings.name = "CGVirtualDisplaySettings";
    settings.superclassName = "NSObject";
    addProperty(settings, "hiDPI", kUInt, false);
    addProperty(settings, "modes", kArray, false);
    addProperty(settings, "refreshDeadline", kDouble, false);
    runtime->addClass(std::move(settings));

    RuntimeClass mode;
    mode.name = "CGVirtualDisplayMode";
    mode.superclassName = "NSObject";
    addProperty(mode, "width", kUInt, true);
    addProperty(mode, "height", kUInt, true);
    addProperty(mode, "refreshRate", kDouble, true);
    // The encoding places the two 4-byte sides at 16 and 20 and the 8-byte rate at 24, which makes
    // a frame of 32. The properties have no setters, so this method writes the ivars directly.
    mode.instanceMethods["initWithWidth:height:refreshRate:"] = RuntimeMethod{
        "@32@0:8I16I20d24",
        [](const ObjectRef& self, std::span<const RuntimeValue> args) -> RuntimeValue {
            if (args.size() != 3) return {};
            self->ivars()["width"] = args[0];
            self->ivars()["height"] = args[1];
            self->ivars()["refreshRate"] = args[2];
            return self;
        }};
    runtime->addClass(std::move(mode));

    RuntimeClass display;
    display.name = "CGVirtualDisplay";
    display.superclassName = "NSObject";
    for (const char* name : {"displayID", "hiDPI", "vendorID", "productID", "serialNumber",
                             "serialNum", "maxPixelsWide", "maxPixelsHigh"})
        addProperty(display, name, kUInt, true);
    addProperty(display, "modes", kArray, true);
    addProperty(display, "name", kString, true);
    display.instanceMethods["initWithDescriptor:"] = RuntimeMethod{
        "@24@0:8@16",
        [weakBackend](const ObjectRef& self, std::span<const RuntimeValue> args) -> RuntimeValue {
            auto backend = weakBackend.lock();
            // Each failure in this method returns an empty value instead of self, so the caller
            // must use the returned object and not the allocated one.
            if (!backend || args.empty()) return {};
            auto desc = value<ObjectRef>(args[0]);
            if (!desc) return {};
            auto size = ivar<RuntimeSize>(desc, "sizeInMillimeters");
            auto handler = ivar<RuntimeBlock>(desc, "terminationHandler");
            auto queue = ivar<RuntimeQueue>(desc, "queue");
            // Handler and queue are copied into the callback now, so later changes to the
            // descriptor do not reach it. With a queue the handler is handed to it; without one it
            // runs directly in the backend's call.
            VirtualDisplayRequest request{
                .name = ivar<std::string>(desc, "name"),
                .maxPixelsWide = ivar<std::uint32_t>(desc, "maxPixelsWide"),
                .maxPixelsHigh = ivar<std::uint32_t>(desc, "maxPixelsHigh"),
                .widthMillimeters = size.width,
                .heightMillimeters = size.height,
                .vendor = ivar<std::uint32_t>(desc, "vendorID"),
                .product = ivar<std::uint32_t>(desc, "productID"),
                .serial = ivar<std::uint32_t>(desc, "serialNumber"),
                .terminated =
                    [handler, queue] {
                        if (!handler) return;
                        if (queue && *queue)
                            (*queue)(handler);
                        else
                            handler();
                    },
            };
            auto id = backend->createVirtualDisplay(request);
            // An id of 0 counts as failure because applySettings: takes 0 to mean a display that
            // was never initialised.
            if (!id || *id == 0) return {};
            // Created only after the backend succeeded, so a failed init removes nothing. Storing
            // it in native ties the removal to the life of this object.
            auto live = std::make_shared<LiveDisplay>();
            live->backend = weakBackend;
            live->id = *id;
            self->native() = live;
            auto& iv = self->ivars();
            iv["displayID"] = *id;
            iv["hiDPI"] = std::uint32_t{0};
            iv["vendorID"] = request.vendor;
            iv["productID"] = request.product;
            iv["serialNumber"] = request.serial;
            iv["serialNum"] = request.serial;
            iv["maxPixelsWide"] = request.maxPixelsWide;
            iv["maxPixelsHigh"] = request.maxPixelsHigh;
            iv["name"] = request.name;
            iv["modes"] = std::vector<ObjectRef>{};
            return self;
        }};
    display.instanceMethods["applySettings:"] = RuntimeMethod{
        "B24@0:8@16",
        [weakBackend](const ObjectRef& self, std::span<const RuntimeValue> args) -> RuntimeValue {
            auto backend = weakBackend.lock();
            auto id = ivar<std::uint32_t>(self, "displayID");
            // A missing displayID ivar reads as 0, so an object whose init failed or never ran
            // answers false here.
            if (!backend || id == 0 || args.empty()) return false;
            auto settingsObject = value<ObjectRef>(args[0]);
            if (!settingsObject) return false;
            auto modeObjects = ivar<std::vector<ObjectRef>>(settingsObject, "modes");
            std::vector<VirtualDisplayModeRequest> modes;
            for (const auto& m : modeObjects) {
                // Null entries are left out of the request, but the list kept on success is the
                // caller's own, nulls included.
                if (!m) continue;
                modes.push_back({ivar<std::uint32_t>(m, "width"), ivar<std::uint32_t>(m, "height"),
                                 ivar<double>(m, "refreshRate")});
            }
            auto hiDPI = ivar<std::uint32_t>(settingsObject, "hiDPI");
            bool ok = backend->applyVirtualDisplaySettings(id, hiDPI != 0, modes);
            // State changes only on success, so after a refusal the object still reports its
            // previous hiDPI and modes.
            if (ok) {
                self->ivars()["hiDPI"] = hiDPI;
                self->ivars()["modes"] = modeObjects;
            }
            return ok;
        }};
    runtime->addClass(std::move(display));
    return runtime;
}

}  // namespace duvela::platform
