/*
 * Keeps a table of classes by name and answers messages by walking from an object's class up
 * through its superclasses. Superclasses are linked by name and looked up at each step, so a class
 * may be added before its superclass, and removing one cuts the chain for its subclasses. send,
 * instancesRespond and instanceMethodEncoding share one lookup, so they agree on which method a
 * selector reaches. Class methods are stored in the classes but not consulted here.
 */
#include "Platform/Display/ObjectRuntime.h"

namespace duvela::platform {

// The name is copied first because the right side of the assignment runs first and moves cls away.
// Adding a name again destroys the old class, while objects keep a plain pointer to theirs, so
// replace or remove a class only when no object of it is still in use.
void ObjectRuntime::addClass(RuntimeClass cls) {
    auto name = cls.name;
    classes_[name] = std::make_unique<RuntimeClass>(std::move(cls));
}

void ObjectRuntime::removeClass(const std::string& name) {
    classes_.erase(name);
}

const RuntimeClass* ObjectRuntime::classNamed(const std::string& name) const {
    auto it = classes_.find(name);
    return it == classes_.end() ? nullptr : it->second.get();
}

RuntimeClass* ObjectRuntime::mutableClassNamed(const std::string& name) {
    auto it = classes_.find(name);
    return it == classes_.end() ? nullptr : it->second.get();
}

const RuntimeClass* ObjectRuntime::superclassOf(const RuntimeClass& cls) const {
    if (cls.superclassName.empty()) return nullptr;
    return classNamed(cls.superclassName);
}

const RuntimeMethod* ObjectRuntime::findInstanceMethod(const RuntimeClass& cls,
                                                       const std::string& selector) const {
    // Bounded walk: a registry with a superclass cycle must not hang the lookup.
    const RuntimeClass* current = &cls;
    // The class itself takes the first of at most 64 steps. The nearest definition wins, so a
    // subclass overrides its superclass.
    for (int depth = 0; current != nullptr && depth < 64; ++depth) {
        auto it = current->instanceMethods.find(selector);
        if (it != current->instanceMethods.end()) return &it->second;
        current = superclassOf(*current);
    }
    return nullptr;
}

bool ObjectRuntime::instancesRespond(const RuntimeClass& cls, const std::string& selector) const {
    return findInstanceMethod(cls, selector) != nullptr;
}

std::optional<std::string> ObjectRuntime::instanceMethodEncoding(
    const RuntimeClass& cls, const std::string& selector) const {
    const auto* method = findInstanceMethod(cls, selector);
    if (method == nullptr) return std::nullopt;
    return method->typeEncoding;
}

ObjectRef ObjectRuntime::alloc(const RuntimeClass& cls) const {
    return std::make_shared<RuntimeObject>(&cls);
}

RuntimeValue ObjectRuntime::send(const ObjectRef& target, const std::string& selector,
                                 std::vector<RuntimeValue> args) const {
    if (!target) return {};
    const auto* method = findInstanceMethod(*target->runtimeClass(), selector);
    // A method registered without an implementation answers like a missing one, though
    // instancesRespond still reports it as present.
    if (method == nullptr || !method->implementation) return {};
    return method->implementation(target, args);
}

std::string runtimeTypeName(const RuntimeValue& value) {
    struct Namer {
        std::string operator()(std::monostate) const { return "nil"; }
        std::string operator()(bool) const { return "Bool"; }
        std::string operator()(std::uint32_t) const { return "UInt32"; }
        std::string operator()(double) const { return "Double"; }
        std::string operator()(const std::string&) const { return "String"; }
        std::string operator()(const RuntimeSize&) const { return "CGSize"; }
        std::string operator()(const ObjectRef& o) const {
            return o ? o->runtimeClass()->name : "nil";
        }
        std::string operator()(const std::vector<ObjectRef>&) const { return "Array"; }
        std::string operator()(const RuntimeBlock&) const { return "Block"; }
        std::string operator()(const RuntimeQueue&) const { return "Queue"; }
    };
    return std::visit(Namer{}, value);
}

}  // namespace duvela::platform
