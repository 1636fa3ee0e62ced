// A small class registry with dynamic messaging: classes looked up by name, selectors answered by
// instances, instance-method type encodings, superclasses, declared properties and method lists.
// The virtual-display classes live in one of these (VirtualDisplayClasses.h); the provider verifies
// every class, selector and encoding it will use before it sends anything. Tests build altered
// registries. Objects are shared and die with their last reference. Main thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace duvela::platform {

class RuntimeObject;
using ObjectRef = std::shared_ptr<RuntimeObject>;

struct RuntimeSize {
    double width = 0, height = 0;
};

// A block with no arguments (termination handlers).
using RuntimeBlock = std::function<void()>;
// A queue as the runtime sees it: something that runs a block later, elsewhere.
using RuntimeQueue = std::shared_ptr<std::function<void(RuntimeBlock)>>;

using RuntimeValue =
    std::variant<std::monostate, bool, std::uint32_t, double, std::string, RuntimeSize, ObjectRef,
                 std::vector<ObjectRef>, RuntimeBlock, RuntimeQueue>;

using MethodImplementation =
    std::function<RuntimeValue(const ObjectRef& self, std::span<const RuntimeValue> args)>;

struct RuntimeMethod {
    std::optional<std::string> typeEncoding;
    MethodImplementation implementation;
};

struct RuntimeClass {
    std::string name;
    std::string superclassName;  // empty for a root class
    std::vector<std::pair<std::string, std::optional<std::string>>> properties;
    std::map<std::string, RuntimeMethod> instanceMethods;
    std::map<std::string, RuntimeMethod> classMethods;
};

class RuntimeObject {
  public:
    explicit RuntimeObject(const RuntimeClass* cls) : cls_(cls) {}
    const RuntimeClass* runtimeClass() const { return cls_; }
    std::map<std::string, RuntimeValue>& ivars() { return ivars_; }
    // Backend state tied to the object's life (a live display is removed when it goes).
    std::shared_ptr<void>& native() { return native_; }

  private:
    const RuntimeClass* cls_;
    std::map<std::string, RuntimeValue> ivars_;
    std::shared_ptr<void> native_;
};

class ObjectRuntime {
  public:
    void addClass(RuntimeClass cls);
    void removeClass(const std::string& name);
    const RuntimeClass* classNamed(const std::string& name) const;
    // For altered registries in tests.
    RuntimeClass* mutableClassNamed(const std::string& name);

    const RuntimeClass* superclassOf(const RuntimeClass& cls) const;
    bool instancesRespond(const RuntimeClass& cls, const std::string& selector) const;
    // The encoding of the instance method as found on the class or a superclass; none when there
    // is no such method or it has no encoding.
    std::optional<std::string> instanceMethodEncoding(const RuntimeClass& cls,
                                                      const std::string& selector) const;

    ObjectRef alloc(const RuntimeClass& cls) const;
    // Sends a message; an object that does not answer it gives an empty value.
    RuntimeValue send(const ObjectRef& target, const std::string& selector,
                      std::vector<RuntimeValue> args = {}) const;

  private:
    const RuntimeMethod* findInstanceMethod(const RuntimeClass& cls,
                                            const std::string& selector) const;
    std::map<std::string, std::unique_ptr<RuntimeClass>> classes_;
};

// The type name of a value as the report prints it for an unexpected element.
std::string runtimeTypeName(const RuntimeValue& value);

}  // namespace duvela::platform
