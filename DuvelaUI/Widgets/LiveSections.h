// How a view follows its model without losing what the person is doing. A view is a column of
// sections, each named by a key and described by a value (its view model); on every model change
// the view computes the values again and, section by section:
// - an equal value leaves the section alone;
// - a different value of the same shape is taken in place by the widgets already shown (they keep
//   their identity: an open menu, a pressed button, focus, text being edited stay);
// - a value of another shape (a notice appears or goes) rebuilds that section alone, in its place;
// - a key no longer given takes its section away.
// The route (which pane shows) decides the whole column: a new route starts a new one.
#pragma once

#include <QBoxLayout>
#include <QPointer>
#include <QVBoxLayout>
#include <QWidget>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "DuvelaUI/Widgets/Keyboard.h"
#include "DuvelaUI/Widgets/PartShown.h"

namespace duvela::ui {

// A value of any type with ==, compared with another by type and value.
class ViewValue {
  public:
    ViewValue() = default;
    template <class T>
    requires(!std::is_same_v<std::decay_t<T>, ViewValue>) explicit ViewValue(T value)
        : holder_(std::make_shared<Holder<T>>(std::move(value))) {}

    friend bool operator==(const ViewValue& a, const ViewValue& b) {
        if (!a.holder_ || !b.holder_) return !a.holder_ && !b.holder_;
        return a.holder_->equals(*b.holder_);
    }

  private:
    struct Base {
        virtual ~Base() = default;
        virtual bool equals(const Base& other) const = 0;
    };
    template <class T>
    struct Holder : Base {
        explicit Holder(T v) : value(std::move(v)) {}
        bool equals(const Base& other) const override {
            const auto* same = dynamic_cast<const Holder*>(&other);
            return same && same->value == value;
        }
        T value;
    };
    std::shared_ptr<const Base> holder_;
};

// The sections of one column, in the order of the last pass.
class SectionColumn {
  public:
    using Build = std::function<QWidget*()>;
    // Takes the new value in place; false: the shape differs and the section is built anew.
    using Take = std::function<bool(QWidget*)>;

    explicit SectionColumn(QVBoxLayout* layout) : layout_(layout) {}

    void begin() {
        for (auto& slot : slots_) slot.seen = false;
        order_.clear();
    }

    // The section `key` comes next, `spaceAbove` below the one before, showing `value`.
    QWidget* section(const std::string& key, ViewValue value, const Build& build,
                     const Take& take = {}, int spaceAbove = 0,
                     Qt::Alignment alignment = Qt::Alignment()) {
        Slot* slot = find(key);
        if (!slot) {
            slots_.push_back(Slot{key, {}, {}, new QWidget, false});
            slot = &slots_.back();
            auto* holderLayout = new QVBoxLayout(slot->holder);
            holderLayout->setContentsMargins(0, 0, 0, 0);
            holderLayout->setSpacing(0);
            ++builds_;
        }
        slot->seen = true;
        order_.push_back(key);
        slot->holder->setContentsMargins(0, spaceAbove, 0, 0);
        auto* holderLayout = static_cast<QVBoxLayout*>(slot->holder->layout());
        const bool same = slot->widget && slot->value == value;
        if (!same) {
            if (!(slot->widget && take && take(slot->widget))) {
                QWidget* next = build();
                // The focus moves to the same part of the new section before the old one goes.
                const KeptFocus focus(slot->widget);
                if (next) {
                    holderLayout->addWidget(next, 0, alignment);
                    if (focus.kept()) {
                        setShown(next, true);
                        focus.giveTo(next);
                    }
                }
                if (slot->widget) {
                    slot->widget->hide();
                    holderLayout->removeWidget(slot->widget);
                    slot->widget->setParent(nullptr);
                    // A button of the old widget may be the one whose click led here.
                    slot->widget->deleteLater();
                }
                slot->widget = next;
                ++builds_;
                moved_ = true;
            }
            slot->value = std::move(value);
        }
        return slot->widget;
    }

    // Takes away the sections not given in this pass and puts the others in its order.
    void end() {
        for (auto it = slots_.begin(); it != slots_.end();) {
            if (it->seen) {
                ++it;
                continue;
            }
            if (it->holder) {
                it->holder->hide();
                layout_->removeWidget(it->holder);
                it->holder->setParent(nullptr);
                it->holder->deleteLater();
            }
            it = slots_.erase(it);
        }
        for (int i = 0; i < static_cast<int>(order_.size()); ++i) {
            QWidget* holder = find(order_[static_cast<std::size_t>(i)])->holder;
            if (layout_->indexOf(holder) == i) continue;
            layout_->removeWidget(holder);
            layout_->insertWidget(i, holder);
            setShown(holder, true);
            moved_ = true;
        }
        // Tab goes down the column as it reads, whichever section was built last.
        if (std::exchange(moved_, false)) {
            std::vector<QWidget*> holders;
            for (const auto& key : order_) holders.push_back(find(key)->holder);
            orderTabStops(nullptr, holders);
        }
    }

    QWidget* widget(const std::string& key) {
        Slot* slot = find(key);
        return slot ? slot->widget.data() : nullptr;
    }
    // How many sections were built since the column began: what tests and benchmarks look at.
    int builds() const { return builds_; }

  private:
    struct Slot {
        std::string key;
        ViewValue value;
        QPointer<QWidget> widget;
        QPointer<QWidget> holder;
        bool seen = false;
    };
    Slot* find(const std::string& key) {
        for (auto& slot : slots_)
            if (slot.key == key) return &slot;
        return nullptr;
    }
    QVBoxLayout* layout_;
    std::vector<Slot> slots_;
    std::vector<std::string> order_;
    int builds_ = 0;
    // A section was built or moved in this pass.
    bool moved_ = false;
};

}  // namespace duvela::ui
