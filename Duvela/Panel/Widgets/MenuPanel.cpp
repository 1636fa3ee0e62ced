#include "Duvela/Panel/Widgets/MenuPanel.h"

#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QScreen>
#include <QVBoxLayout>

#include "Duvela/Model/Policies/HeightPolicies.h"
#include "Duvela/Panel/Core/MainPaneModel.h"
#include "Duvela/Panel/Widgets/PanelPieces.h"
#include "Duvela/Panel/Widgets/ScreenFittingScroll.h"
#include "DuvelaUI/Core/PhraseText.h"
#include "DuvelaUI/Widgets/IllustrationWidgets.h"
#include "DuvelaUI/Widgets/Motion.h"
#include "DuvelaUI/Widgets/PairHeroWidget.h"

namespace duvela::panel {

using ui::FontWeight;
using K = PanelAction::Kind;

namespace {

QPointer<QWidget>& panelWindowSlot() {
    static QPointer<QWidget> slot;
    return slot;
}

QString qs(const std::string& text) {
    return QString::fromStdString(text);
}

void addSpace(QVBoxLayout* layout, int points) {
    if (points > 0) layout->addSpacing(points);
}

constexpr double paneInset = 18;
constexpr double innerWidth = MenuPanel::panelWidth - 2 * paneInset;

}  // namespace

QWidget* menuPanelWindow() {
    return panelWindowSlot().data();
}

MenuPanel::MenuPanel(std::shared_ptr<MacAppModel> model, PanelEffects effects, QWidget* parent)
    : QWidget(parent, Qt::Popup | Qt::FramelessWindowHint),
      model_(model),
      dispatcher_(model, std::move(effects)) {
    setFixedWidth(panelWidth);
    setAutoFillBackground(true);
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, Qt::black);
    palette.setColor(QPalette::WindowText, ui::toQColor(Duvela::text));
    setPalette(palette);
    layout_ = new QVBoxLayout(this);
    layout_->setContentsMargins(0, 0, 0, 0);
    layout_->setSpacing(0);
    layout_->setSizeConstraint(QLayout::SetFixedSize);
    scroll_ = new ScreenFittingScroll(this);
    layout_->addWidget(scroll_);
    subscription_ = model->subscribe([this] { rebuild(); });
    rebuild();
}

MenuPanel::~MenuPanel() {
    countdownTimer_.cancel();
    if (subscription_) model_->unsubscribe(*subscription_);
    if (panelWindowSlot() == this) panelWindowSlot() = nullptr;
}

void MenuPanel::registerPane(Pane pane, Factory factory) {
    panes_[pane] = std::move(factory);
    // A pane shown now is made again by its new factory.
    if (pane == pane_ && content_) content_->setObjectName(QString());
    rebuild();
}

void MenuPanel::registerMainPart(MainPart part, Factory factory) {
    parts_[part] = std::move(factory);
    rebuild();
}

void MenuPanel::setDemoScreenHeight(std::optional<double> height) {
    demoScreenHeight_ = height;
    scroll_->setLimit(heightLimit());
}

double MenuPanel::heightLimit() const {
    const auto& demo = model_->demo();
    const bool unbounded = demo && !demo->starts_with("settings-fit");
    std::optional<double> screenHeight = demo ? demoScreenHeight_ : std::nullopt;
    if (!screenHeight) {
        QScreen* screen = nullptr;
        if (QWidget* window = menuPanelWindow()) screen = window->screen();
        if (!screen) screen = QGuiApplication::primaryScreen();
        if (screen) screenHeight = screen->availableGeometry().height();
    }
    return MenuHeightPolicy::maxHeight(unbounded, screenHeight);
}

void MenuPanel::setReduceMotion(bool reduce) {
    reduceMotion_ = reduce;
    // The panes and parts below read it from here as they animate.
    ui::setReducesMotion(*this, reduce);
    rebuild();
}

PanelInput MenuPanel::input() const {
    auto in = PanelInput::of(*model_, model_->now());
    in.preferredLanguages = dispatcher_.effects().preferredLanguages;
    in.performs = [this](const PanelAction& action) { return dispatcher_.performs(action); };
    return in;
}

void MenuPanel::rebuild() {
    const Pane pane = route(PaneFlags::of(model_->state()));
    if (pane != pane_) {
        // The main pane's own states start afresh each time it is shown again.
        if (pane_ == Pane::main)
            noticesExpanded_ = noticesShown_ = checksShowAll_ = failureDetailShown_ = false;
        pane_ = pane;
    }
    if (!model_->state().showConnectionChecks) checksShowAll_ = false;
    if (!model_->state().phase.is(PhaseKind::failed)) failureDetailShown_ = false;

    // A routed pane follows the model by itself and keeps its own states (a row being edited, a
    // question asked) while it stays shown: only the main pane is built afresh.
    const bool keep = pane_ != Pane::main && content_ &&
                      content_->objectName() == qs(std::string(paneName(pane_)));
    scroll_->setLimit(heightLimit());
    if (keep) return;

    QWidget* next = nullptr;
    if (pane_ == Pane::main) {
        next = buildMainPane();
    } else if (const auto found = panes_.find(pane_); found != panes_.end()) {
        next = found->second(*this);
    }
    if (!next) {
        next = new QWidget;
        next->setFixedSize(panelWidth, 1);
    }
    next->setObjectName(qs(std::string(paneName(pane_))));
    next->setFixedWidth(panelWidth);
    // Black under every edge, whichever pane shows.
    next->setAutoFillBackground(true);
    QPalette palette = next->palette();
    palette.setColor(QPalette::Window, Qt::black);
    next->setPalette(palette);
    content_ = next;
    const auto& demo = model_->demo();
    scroll_->setContent(next,
                        demo && demo->starts_with("settings-fit") && demo->ends_with("-bottom"));
    adjustSize();
    if (noticesFold_) ui::disclose(noticesFold_, noticesExpanded_);
    noticesFold_ = nullptr;
}

QWidget* MenuPanel::buildMainPane() {
    const PanelInput in = input();
    const MainPaneModel m = mainPane(in);
    const Dispatch dispatch = [this](const PanelAction& a) { dispatcher_.dispatch(a); };

    auto* pane = new QWidget;
    auto* layout = new QVBoxLayout(pane);
    layout->setContentsMargins(paneInset, paneInset, paneInset, paneInset);
    layout->setSpacing(0);

    auto* header = new QHBoxLayout;
    header->setContentsMargins(0, 0, 0, 0);
    header->addWidget(ui::makeWordmark(17), 0, Qt::AlignVCenter);
    header->addStretch(1);
    if (m.showsPill) header->addWidget(new StatusPillWidget(m.pill), 0, Qt::AlignVCenter);
    auto* headerHolder = new QWidget;
    headerHolder->setLayout(header);
    headerHolder->setMinimumHeight(22);
    layout->addWidget(headerHolder);
    addSpace(layout, 16);

    // The picture grows or shrinks from the sizes the last one showed (streaming or not).
    const auto [macFrom, phoneFrom] = heroSizes_.value_or(std::pair(m.macWidth, m.phoneWidth));
    auto* hero = new ui::PairHeroWidget(m.glow, macFrom, phoneFrom, m.phoneOnLeft);
    hero->setObjectName("hero");
    hero->setReduceMotion(reduceMotion_);
    hero->setSizes(m.macWidth, m.phoneWidth);
    heroSizes_ = std::pair(m.macWidth, m.phoneWidth);
    layout->addWidget(hero, 0, Qt::AlignHCenter);
    addSpace(layout, static_cast<int>(m.heroSpaceBelow));

    countdown_ = nullptr;
    if (m.statusForm == MainPaneModel::StatusForm::device) {
        const ReceiverPeer& peer = *in.state.phase.peer();
        layout->addWidget(deviceCardWidget(deviceCard(in, peer), in, peer, innerWidth, dispatch));
    } else {
        addStatusSection(layout, in);
        if (m.statusForm == MainPaneModel::StatusForm::permission) {
            layout->addWidget(permissionCardWidget(permissionCard(in.state), dispatch));
        } else {
            if (m.showsEndLinger) {
                layout->addWidget(
                    panelButton({"今すぐ片付ける", "xmark", PanelAction::of(K::endLinger)},
                                ui::MacSymbolButton::Style::glass, dispatch),
                    0, Qt::AlignLeft);
                addSpace(layout, 10);
            }
            if (m.showsFailureActions) {
                layout->addWidget(failureActionsWidget(
                    failureActions(in.state, in.state.phase.failure()->kind, in.performs),
                    innerWidth, dispatch));
                addSpace(layout, 10);
            }
            if (m.pairCard == MainPaneModel::PairCardPlace::statusSection) {
                addPart(layout, MainPart::pairCard, 0);
                addSpace(layout, 10);
            }
        }
    }
    restartCountdown(countdown_ != nullptr);

    addNoticeArea(layout, in, m.noticeGapAbove);

    if (m.showsLowerBlock) {
        if (m.showsAcceptRow) addPart(layout, MainPart::acceptRow, 0);
        if (m.showsDisplaySettingsRow) addPart(layout, MainPart::displaySettingsRow, 10);
        if (m.pairCard == MainPaneModel::PairCardPlace::lowerBlock)
            addPart(layout, MainPart::pairCard, 10);
        if (m.showsChecksCard) {
            addSpace(layout, 10);
            layout->addWidget(checksCardWidget(checksCard(in, checksShowAll_), dispatch, [this] {
                checksShowAll_ = !checksShowAll_;
                rebuild();
            }));
        } else if (m.showsChecksButton) {
            addSpace(layout, 8);
            auto* checks = panelButton({"つながらないとき", "questionmark.circle",
                                        PanelAction::of(K::openConnectionChecks)},
                                       ui::MacSymbolButton::Style::text, dispatch);
            checks->setObjectName("connectionChecksButton");
            checks->setContentsMargins(4, 0, 0, 0);
            auto* holder = new QHBoxLayout;
            holder->setContentsMargins(4, 0, 0, 0);
            holder->addWidget(checks);
            holder->addStretch(1);
            layout->addLayout(holder);
        }
    }

    addSpace(layout, 16);
    auto* divider = new QWidget;
    divider->setFixedHeight(1);
    divider->setAutoFillBackground(true);
    QPalette palette = divider->palette();
    palette.setColor(QPalette::Window, QColor(255, 255, 255, static_cast<int>(0.08 * 255)));
    divider->setPalette(palette);
    layout->addWidget(divider);
    addSpace(layout, 8);

    auto* footer = new QHBoxLayout;
    footer->setContentsMargins(0, 0, 0, 0);
    auto* settings =
        new ui::MacTextButton("設定", std::string("gearshape"), QKeySequence("Ctrl+,"));
    connect(settings, &QAbstractButton::clicked, settings,
            [dispatch] { dispatch(PanelAction::of(K::openSettings)); });
    footer->addWidget(settings);
    footer->addStretch(1);
    auto* quit = new ui::MacTextButton("Duvela を終了", std::nullopt, QKeySequence("Ctrl+Q"));
    quit->setObjectName("quitButton");
    quit->setEnabled(m.quitEnabled);
    connect(quit, &QAbstractButton::clicked, quit,
            [dispatch] { dispatch(PanelAction::of(K::quit)); });
    footer->addWidget(quit);
    layout->addLayout(footer);
    return pane;
}

void MenuPanel::addStatusSection(QVBoxLayout* layout, const PanelInput& in) {
    const StatusTextModel s = statusText(in);
    auto* holder = new QWidget;
    holder->setObjectName("statusText");
    auto* column = new QVBoxLayout(holder);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(6);
    auto* headline = plainLabel(s.headline, 17, FontWeight::bold, Duvela::text, true);
    column->addWidget(headline);
    auto* detail = new QVBoxLayout;
    detail->setSpacing(0);
    switch (s.form) {
        case StatusTextModel::Form::phrase:
            detail->addWidget(
                phraseLabel(s.detail, 5, 13, FontWeight::regular, Duvela::secondaryText));
            break;
        case StatusTextModel::Form::routeLine:
            break;
        case StatusTextModel::Form::lingering: {
            if (s.leaveText) {
                auto* leave =
                    phraseLabel(*s.leaveText, 5, 13, FontWeight::regular, Duvela::secondaryText);
                detail->addWidget(leave);
                detail->addSpacing(4);
            }
            auto* linger =
                phraseLabel(s.lingerText, 5, 13, FontWeight::regular, Duvela::secondaryText);
            if (s.countdownRuns) {
                linger->setObjectName("lingerCountdown");
                linger->setAccessibleName(qs(s.countdownAccessibility.value_or("")));
                countdown_ = linger;
            }
            detail->addWidget(linger);
            break;
        }
        case StatusTextModel::Form::failure: {
            detail->setSpacing(6);
            detail->addWidget(
                phraseLabel(s.failureMessage, 5, 13, FontWeight::regular, Duvela::secondaryText));
            if (s.offersDetail) {
                if (failureDetailShown_) {
                    auto* line = plainLabel(s.failureDetail, 11, FontWeight::regular,
                                            Duvela::secondaryText, true);
                    line->setTextInteractionFlags(Qt::TextSelectableByMouse);
                    line->setObjectName("failureDetail");
                    detail->addWidget(line);
                } else {
                    auto* more = new ui::MacTextButton("詳しい説明", std::string("chevron.down"));
                    more->setObjectName("failureDetailButton");
                    connect(more, &QAbstractButton::clicked, more, [this] {
                        failureDetailShown_ = true;
                        rebuild();
                    });
                    detail->addWidget(more, 0, Qt::AlignLeft);
                }
            }
            break;
        }
    }
    if (s.form == StatusTextModel::Form::routeLine) {
        auto* line = new QHBoxLayout;
        line->setSpacing(5);
        line->addWidget(new SymbolWidget(s.routeSymbol, 11, FontWeight::semibold,
                                         Duvela::secondaryText, {13, 13}));
        line->addWidget(plainLabel(s.routeText, 13, FontWeight::regular, Duvela::secondaryText), 1);
        detail->addLayout(line);
    }
    column->addLayout(detail);
    layout->addWidget(holder);
    addSpace(layout, 16);
}

void MenuPanel::addNoticeArea(QVBoxLayout* layout, const PanelInput& in, bool gapAbove) {
    const auto notices = orderedNotices(in);
    if (notices.empty()) return;
    const Dispatch dispatch = [this](const PanelAction& a) { dispatcher_.dispatch(a); };
    if (gapAbove) addSpace(layout, 10);
    auto* area = new QWidget;
    area->setObjectName("noticeArea");
    auto* column = new QVBoxLayout(area);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);
    // The notices after the first fold open and shut below it, from the state shown last.
    QWidget* more = nullptr;
    QVBoxLayout* moreColumn = nullptr;
    for (std::size_t i = 0; i < notices.size(); ++i) {
        auto* card = noticeCardWidget(notices[i], innerWidth, dispatch);
        card->setObjectName(qs("notice-" + notices[i].id));
        if (i == 0) {
            column->addWidget(card);
            continue;
        }
        if (!more) {
            more = new QWidget;
            more->setObjectName("moreNotices");
            moreColumn = new QVBoxLayout(more);
            moreColumn->setContentsMargins(0, 0, 0, 0);
            moreColumn->setSpacing(8);
            more->setVisible(noticesShown_);
            column->addWidget(more);
        }
        moreColumn->addWidget(card);
    }
    if (more && noticesShown_ != noticesExpanded_) noticesFold_ = more;
    noticesShown_ = noticesExpanded_;
    if (const auto toggle = noticeToggle(notices.size(), noticesExpanded_)) {
        auto* button = new ui::MacTextButton(qs(toggle->title), toggle->symbol);
        button->setObjectName("noticeToggle");
        connect(button, &QAbstractButton::clicked, button, [this] {
            noticesExpanded_ = !noticesExpanded_;
            rebuild();
        });
        auto* holder = new QHBoxLayout;
        holder->setContentsMargins(4, 0, 0, 0);
        holder->addWidget(button);
        holder->addStretch(1);
        column->addLayout(holder);
    }
    layout->addWidget(area);
    if (!gapAbove) addSpace(layout, 10);
}

void MenuPanel::addPart(QVBoxLayout* layout, MainPart part, int spaceAbove) {
    const auto found = parts_.find(part);
    if (found == parts_.end()) return;
    if (QWidget* widget = found->second(*this)) {
        addSpace(layout, spaceAbove);
        layout->addWidget(widget);
    }
}

void MenuPanel::restartCountdown(bool runs) {
    countdownTimer_.cancel();
    if (!runs || !isVisible()) return;
    constexpr std::uint64_t second = 1'000'000'000;
    QPointer<MenuPanel> self(this);
    countdownTimer_ = model_->mainQueue()->postRepeating(second, second, [self] {
        if (self) self->updateCountdown();
    });
}

void MenuPanel::updateCountdown() {
    if (!countdown_) return;
    const StatusTextModel s = statusText(input());
    if (s.form != StatusTextModel::Form::lingering || !s.countdownRuns) return;
    countdown_->setPhraseText(PhraseText::initVerbatim(s.lingerText, 5));
    countdown_->setAccessibleName(qs(s.countdownAccessibility.value_or("")));
}

void MenuPanel::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    panelWindowSlot() = window();
    const auto& effects = dispatcher_.effects();
    if (effects.checkScreenCaptureAccess) effects.checkScreenCaptureAccess();
    if (effects.checkFirewall) effects.checkFirewall(false);
    if (!model_->isDemo()) model_->set(&ModelState::showPairing, false);
    restartCountdown(countdown_ != nullptr);
}

void MenuPanel::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    countdownTimer_.cancel();
    if (panelWindowSlot() == window()) panelWindowSlot() = nullptr;
}

}  // namespace duvela::panel
