/*
 * Builds the conversations screen and runs its work as coroutines that change plain state, which
 * refresh() then turns into one of five stacked pages. A load identifies the account, fetches the
 * conversations, splits them into visible and hidden ones, and hands the visible ones that match
 * the query to the list's model. The timer's passes receive pending messages and then reload
 * silently, with syncing_ keeping two passes from overlapping and loadGeneration_ letting a newer
 * load displace an older one. Because the screen can be destroyed while a coroutine is suspended,
 * values needed later are copied first and a QPointer to the screen is tested before members are
 * used again.
 */
#include "screens/conversations_screen.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QSignalBlocker>
#include <QStackedWidget>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <stdexcept>

#include "core/background/private_background_sync.h"
#include "core/base/json_values.h"
#include "core/base/utf8.h"
#include "core/conversations/conversation_search.h"
#include "core/conversations/conversation_visibility_filter.h"
#include "core/mls/mls_service.h"
#include "dialogs/conversation_dialogs.h"
#include "models/conversation_list_model.h"
#include "screens/conversation_list_view.h"
#include "screens/discussion_destination.h"
#include "ui/failure_text.h"
#include "ui/icons.h"
#include "ui/intervals.h"
#include "ui/navigator.h"
#include "ui/snack_bar.h"
#include "ui/theme.h"
#include "ui/widgets.h"

namespace {

// A centred column of an icon (optional), a heading, a line and a button
// (optional).
QWidget* statePanel(const char* name, std::optional<ui::Icon> icon, const QString& heading, QLabel* line,
                    QPushButton* button) {
  auto* page = new QWidget();
  page->setObjectName(QString::fromLatin1(name));
  auto* rows = new QHBoxLayout(page);
  rows->setContentsMargins(32, 24, 32, 96);
  // A centred column, at most 520 pixels wide.
  auto* column = new QWidget(page);
  column->setMaximumWidth(520);
  column->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  auto* outer = new QVBoxLayout(column);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(10);
  // The stretches of 1 above and 2 below share the spare height, so the content sits a little
  // above the middle: with 300 spare pixels, 100 go above and 200 below.
  outer->addStretch(1);
  if (icon)
    outer->addWidget(ui::iconLabel(*icon, 56, ui::theme::kOnSurfaceVariant, column), 0, Qt::AlignHCenter);
  auto* h = ui::roleLabel(heading, "heading", column);
  h->setAlignment(Qt::AlignCenter);
  outer->addWidget(h);
  // The caller's label may have been made without a parent; from here the column owns it.
  line->setParent(column);
  line->setAlignment(Qt::AlignCenter);
  outer->addWidget(line);
  if (button) {
    outer->addSpacing(8);
    outer->addWidget(button, 0, Qt::AlignHCenter);
  }
  outer->addStretch(2);
  rows->addStretch(1);
  // With a stretch of 100 against 1 on each side, the column takes nearly the whole width until it
  // reaches its maximum. Beyond that the two sides share the rest: in 1020 pixels the column has
  // 520 and each side about 250.
  rows->addWidget(column, 100);
  rows->addStretch(1);
  return page;
}

// The store and both ids are taken by value, so they live in the coroutine's frame and stay valid
// while the read is suspended, even if the caller's copies are gone by then.
QCoro::Task<std::optional<QString>> readVisibility(PlatformSecureSessionStore store, QString accountId,
                                                   QString conversationId) {
  std::optional<QString> value = co_await store.readConversationVisibility(accountId, conversationId);
  co_return value;
}

}  // namespace

ConversationsScreen::ConversationsScreen(ApiClient& api, Services services, QWidget* parent)
    : ui::Page(parent),
      api_(api),
      services_(std::move(services)),
      sessionStore_(services_.storage),
      messageStore_(services_.storage, services_.context),
      notifications_(services_.storage) {
  setObjectName(QStringLiteral("conversationsScreen"));
  setFocusPolicy(Qt::StrongFocus);

  // Title: the product mark, or the search field while searching.
  setTitle(QStringLiteral("MerrowLantern"));
  if (auto* bar = qobject_cast<QHBoxLayout*>(titleLabel()->parentWidget()->layout())) {
    // The icon goes in at the title's index and pushes the title one place on, so the search field
    // belongs at `at + 2`. With the title at index 1, the icon ends up at 1, the title at 2 and
    // the field at 3. refresh() then shows either the icon and title or the field.
    const int at = bar->indexOf(titleLabel());
    brandIcon_ = ui::iconLabel(ui::Icon::Lock, 24, ui::theme::kPrimary, titleLabel()->parentWidget());
    bar->insertWidget(at, brandIcon_);
    appBarSearch_ = new QLineEdit(titleLabel()->parentWidget());
    appBarSearch_->setObjectName(QStringLiteral("appBarSearch"));
    appBarSearch_->setPlaceholderText(QStringLiteral("Rechercher une discussion"));
    appBarSearch_->setFrame(false);
    appBarSearch_->setStyleSheet(
        QStringLiteral("QLineEdit { background: transparent; border: none; font-size: 18px; }"));
    appBarSearch_->hide();
    bar->insertWidget(at + 2, appBarSearch_, 1);
  }
  connect(appBarSearch_, &QLineEdit::textChanged, this, &ConversationsScreen::setQuery);

  hiddenAction_ = ui::iconButton(ui::Icon::EyeOff, u8("Voir les discussions masquées"), this);
  searchToggle_ = ui::iconButton(ui::Icon::Search, u8("Rechercher une discussion"), this);
  QToolButton* join = ui::iconButton(ui::Icon::Key, u8("Rejoindre une discussion avec un code"), this);
  QToolButton* reload = ui::iconButton(ui::Icon::Refresh, u8("Actualiser les discussions"), this);
  for (QToolButton* b : {hiddenAction_, searchToggle_, join, reload}) addAction(b);
  connect(hiddenAction_, &QToolButton::clicked, this, [this] { showHidden(); });
  connect(searchToggle_, &QToolButton::clicked, this, &ConversationsScreen::toggleSearch);
  connect(join, &QToolButton::clicked, this, [this] { _joinWithCode(); });
  connect(reload, &QToolButton::clicked, this, [this] { _load(false); });

  // The wide floating button.
  auto* fab = new QPushButton();
  fab->setObjectName(QStringLiteral("Nouvelle discussion"));
  auto* fabRow = new QHBoxLayout(fab);
  fabRow->setContentsMargins(16, 0, 20, 0);
  fabRow->setSpacing(12);
  fabRow->addWidget(ui::iconLabel(ui::Icon::Plus, 24, ui::theme::kOnPrimaryContainer, fab));
  auto* fabText = new QLabel(u8("Nouvelle discussion"), fab);
  fabText->setStyleSheet(QStringLiteral("font-weight: 600; background: transparent; color: #00174C;"));
  fabRow->addWidget(fabText);
  // The icon and the text lie on top of the button; being transparent for the mouse, they leave
  // presses and hovering to the button itself.
  for (QLabel* label : fab->findChildren<QLabel*>()) label->setAttribute(Qt::WA_TransparentForMouseEvents);
  connect(fab, &QPushButton::clicked, this, [this] { _newConversation(); });

  // Must exist before buildStates(), which registers the pages with it, and before a row is made,
  // since makeRow() registers the row widgets too.
  pull_ = new PullToRefresh([this] { pullRefresh(); }, this);
  setBody(buildStates());
  setFloatingButton(fab);
  // Needs the pages and the actions built above. loading_ starts as true, so this first call
  // selects the spinner.
  refresh();

  connect(&ui::LifecycleHub::instance(), &ui::LifecycleHub::stateChanged, this,
          &ConversationsScreen::onLifecycle);
  // The tasks returned here are not awaited: both coroutines run up to their first suspension and
  // continue from the event loop after the constructor has returned.
  _load(false);
  _startSync();
}

// Coroutines still suspended are not cancelled here. They find their QPointer to the screen
// cleared when they resume, which is why they test it before using members.
ConversationsScreen::~ConversationsScreen() {
  disconnect(&ui::LifecycleHub::instance(), nullptr, this, nullptr);
  stopTimer();
}

bool ConversationsScreen::isSyncTimerRunning() const { return timer_ && timer_->isActive(); }

QLineEdit* ConversationsScreen::listSearchField() const { return listSearch_; }

// The enum value is used directly as the page index, so this depends on buildStates() adding the
// pages in the order of Body.
QWidget* ConversationsScreen::bodyWidget(Body body) const { return states_->widget(static_cast<int>(body)); }

// Adds the pages in the order in which Body declares them: spinner 0, error 1, no match 2, empty
// 3, list 4. refresh() and bodyWidget() cast the enum to an index, so a page added, removed or
// moved here needs the same change in Body.
QWidget* ConversationsScreen::buildStates() {
  states_ = new QStackedWidget();
  states_->setObjectName(QStringLiteral("pageBody"));
  states_->setAttribute(Qt::WA_StyledBackground);

  // Spinner.
  auto* spinnerPage = new QWidget();
  auto* s = new QVBoxLayout(spinnerPage);
  s->addStretch(1);
  s->addWidget(new ui::Spinner(44, ui::theme::kPrimary, spinnerPage), 0, Qt::AlignHCenter);
  s->addStretch(2);
  states_->addWidget(spinnerPage);

  // Error panel.
  errorLabel_ = ui::roleLabel(QString(), "error");
  errorLabel_->setObjectName(QStringLiteral("errorText"));
  errorLabel_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  QPushButton* retry = ui::filledButton(u8("Réessayer"));
  connect(retry, &QPushButton::clicked, this, [this] { _load(false); });
  states_->addWidget(statePanel("errorPanel", ui::Icon::CloudOff, u8("Impossible de charger les discussions"),
                                errorLabel_, retry));

  // Nothing matches the query.
  QWidget* noMatch =
      statePanel("noMatchPanel", ui::Icon::Search, u8("Aucune discussion trouvée"),
                 ui::roleLabel(u8("Essayez un autre nom ou pseudonyme."), "subtitle"), nullptr);
  states_->addWidget(noMatch);

  // No conversation at all.
  QPushButton* create = ui::filledButton(u8("Nouvelle discussion"));
  connect(create, &QPushButton::clicked, this, [this] { _newConversation(); });
  QWidget* empty = statePanel(
      "emptyPanel", ui::Icon::Chat, u8("Aucune discussion"),
      ui::roleLabel(u8("Créez une discussion privée avec un contact. Vous pourrez ensuite ajouter d’autres "
                       "participants."),
                    "subtitle"),
      create);
  states_->addWidget(empty);

  // The list.
  model_ = new ConversationListModel(this);
  // The view decides when a row needs a widget or new content; makeRow() and updateRow() supply
  // them. Both callbacks capture the screen, which also holds the view among its pages.
  list_ = new ConversationListView(
      model_, [this](int row) { return makeRow(row); }, [this](QWidget* w, int row) { updateRow(w, row); });
  list_->setBottomRoom(kFloatingButtonRoom);
  states_->addWidget(list_);

  // The two panels have no scroll area, so a pull on them counts wherever it starts. The list is
  // passed along with its viewport, so there a pull counts only while the list is scrolled to its
  // top. The spinner and error pages are not watched, in line with pullRefresh(), which ignores
  // them.
  pull_->watch(noMatch);
  pull_->watch(empty);
  pull_->watch(list_->viewport(), list_);
  return states_;
}

// Makes the list's first kind of row: the banner with its two buttons and a search field. The
// content is fixed, so updateRow() has nothing to do for it and text being typed in the field is
// left alone.
QWidget* ConversationsScreen::buildWelcome() {
  auto* row = new QWidget();
  row->setObjectName(QStringLiteral("welcomeRow"));
  auto* l = new QVBoxLayout(row);
  l->setContentsMargins(0, 8, 0, 4);
  l->setSpacing(14);

  auto* banner = new QFrame(row);
  banner->setProperty("role", QStringLiteral("banner"));
  auto* b = new QVBoxLayout(banner);
  b->setContentsMargins(24, 22, 24, 22);
  b->setSpacing(6);
  auto* overline = new QLabel(u8("VOTRE ESPACE PRIVÉ"), banner);
  overline->setStyleSheet(QStringLiteral("font-size: 12px; font-weight: 700; letter-spacing: 1px;"));
  auto* heading = new QLabel(u8("Bonjour !"), banner);
  heading->setStyleSheet(QStringLiteral("font-size: 26px; font-weight: 700;"));
  auto* line = new QLabel(u8("Retrouvez vos conversations en toute confidentialité."), banner);
  line->setStyleSheet(QStringLiteral("font-size: 15px;"));
  line->setWordWrap(true);
  b->addWidget(overline);
  b->addWidget(heading);
  b->addWidget(line);
  auto* buttons = new QHBoxLayout();
  buttons->setSpacing(10);
  auto* create = new QPushButton(u8("Nouvelle discussion"), banner);
  create->setCursor(Qt::PointingHandCursor);
  create->setStyleSheet(QStringLiteral("QPushButton { background: white; color: #1D3FAE; }"));
  auto* joinButton = new QPushButton(u8("Rejoindre"), banner);
  joinButton->setCursor(Qt::PointingHandCursor);
  joinButton->setStyleSheet(
      QStringLiteral("QPushButton { background: transparent; color: white; border: 1px solid white; }"));
  connect(create, &QPushButton::clicked, this, [this] { _newConversation(); });
  connect(joinButton, &QPushButton::clicked, this, [this] { _joinWithCode(); });
  buttons->addWidget(create);
  buttons->addWidget(joinButton);
  buttons->addStretch(1);
  b->addSpacing(8);
  b->addLayout(buttons);
  l->addWidget(banner);

  auto* field = new QFrame(row);
  field->setProperty("role", QStringLiteral("card"));
  auto* f = new QHBoxLayout(field);
  f->setContentsMargins(16, 4, 16, 4);
  f->setSpacing(10);
  f->addWidget(ui::iconLabel(ui::Icon::Search, 22, ui::theme::kOnSurfaceVariant, field));
  auto* search = new QLineEdit(field);
  search->setObjectName(QStringLiteral("listSearch"));
  search->setPlaceholderText(QStringLiteral("Rechercher un contact ou une discussion"));
  search->setFrame(false);
  search->setMinimumHeight(44);
  search->setStyleSheet(
      QStringLiteral("QLineEdit { background: transparent; border: none; font-size: 15px; }"));
  f->addWidget(search, 1);
  l->addWidget(field);
  // Held through a QPointer because the field belongs to a row widget kept by the list: if that
  // widget is deleted, the pointer becomes null instead of dangling.
  listSearch_ = search;
  // This field and the one in the app bar both feed setQuery(), so there is a single query. Typing
  // in one does not copy the text into the other.
  connect(search, &QLineEdit::textChanged, this, &ConversationsScreen::setQuery);
  pull_->watch(banner, list_);
  return row;
}

// Makes the bare widget for a row and connects it; content that depends on the model is left to
// updateRow(). The row widgets lie over the list's viewport and receive presses themselves, so
// they are registered with the pull gesture in addition to the viewport.
QWidget* ConversationsScreen::makeRow(int row) {
  switch (ConversationListModel::kindOf(row)) {
    case ConversationListModel::RowKind::Welcome:
      return buildWelcome();
    case ConversationListModel::RowKind::Header: {
      auto* header = new QWidget();
      header->setObjectName(QStringLiteral("headerRow"));
      auto* h = new QHBoxLayout(header);
      h->setContentsMargins(4, 10, 4, 2);
      auto* title = ui::roleLabel(u8("Vos échanges chiffrés"), "title", header);
      title->setWordWrap(false);
      auto* count = ui::roleLabel(QString(), "subtitle", header);
      count->setObjectName(QStringLiteral("conversationCount"));
      count->setWordWrap(false);
      h->addWidget(title, 1);
      h->addWidget(count);
      pull_->watch(header, list_);
      return header;
    }
    case ConversationListModel::RowKind::Card: {
      auto* card = new ConversationCard();
      QPointer<ConversationCard> guard = card;
      // The id and title are read when the card is tapped, not when it is made, because a row's
      // widget is kept while its data changes: a card made for one conversation and later given
      // another opens the second. A card without data has an empty id and ignores the tap.
      connect(card, &ConversationCard::tapped, this, [this, guard] {
        if (guard && !guard->data().id.isEmpty()) openConversation(guard->data().id, guard->data().title);
      });
      connect(card, &ConversationCard::menuChosen, this, [this, guard](const QString& value) {
        // cardAction() takes its strings by value, so they survive the confirmation dialog even if
        // the card is given other data or deleted meanwhile. It also does the check for an empty
        // id.
        if (guard) cardAction(guard->data().id, guard->data().title, value);
      });
      pull_->watch(card, list_);
      return card;
    }
  }
  // Reached only for a kind the switch does not handle; the view still receives a widget rather
  // than null.
  return new QWidget();
}

// Brings an existing row widget up to date with the model. It relies on makeRow() having made the
// same kind of widget for this row; the lookup by name and the cast do nothing if it did not.
void ConversationsScreen::updateRow(QWidget* widget, int row) {
  switch (ConversationListModel::kindOf(row)) {
    case ConversationListModel::RowKind::Welcome:
      break;
    case ConversationListModel::RowKind::Header:
      if (auto* count = widget->findChild<QLabel*>(QStringLiteral("conversationCount")))
        count->setText(conversationCountText(model_->cardCount()));
      break;
    case ConversationListModel::RowKind::Card:
      if (auto* card = qobject_cast<ConversationCard*>(widget)) card->setData(model_->card(row));
      break;
  }
}

// Derives the whole appearance from the state and holds none of its own, so code that changes
// loading_, error_, visible_, hidden_, query_ or searching_ calls it afterwards. Loading takes
// precedence over an error, and an error over the list.
void ConversationsScreen::refresh() {
  hiddenAction_->setVisible(!hidden_.empty());
  const QString toggleTip =
      searching_ ? QStringLiteral("Fermer la recherche") : QStringLiteral("Rechercher une discussion");
  searchToggle_->setToolTip(toggleTip);
  searchToggle_->setAccessibleName(toggleTip);
  searchToggle_->setIcon(
      ui::makeIcon(searching_ ? ui::Icon::Close : ui::Icon::Search, ui::theme::kOnSurface));
  titleLabel()->setVisible(!searching_);
  if (brandIcon_) brandIcon_->setVisible(!searching_);
  if (appBarSearch_) appBarSearch_->setVisible(searching_);

  Body body = Body::List;
  if (loading_) {
    body = Body::Spinner;
  } else if (error_) {
    body = Body::Error;
    errorLabel_->setText(*error_);
  } else {
    const Json filtered = filterConversationsLocally(visible_, query_);
    if (filtered.empty()) {
      // A query of blanks counts as no query here. With a real query the panel says that nothing
      // matches, even when visible_ itself is empty.
      body = query_.trimmed().isEmpty() ? Body::Empty : Body::NoMatch;
    } else {
      // The model is updated only when there is something to show. For an empty result it keeps
      // its previous rows behind the panel, so the widgets of the list are not torn down and
      // rebuilt while a query briefly matches nothing.
      model_->setConversations(filtered);
    }
  }
  body_ = body;
  states_->setCurrentIndex(static_cast<int>(body));
}

void ConversationsScreen::setQuery(const QString& query) {
  // Skips filtering and page selection when the text is the one already applied.
  if (query == query_) return;
  query_ = query;
  refresh();
}

// Entering and leaving search both start from an empty query, so closing the search brings the
// complete list back.
void ConversationsScreen::toggleSearch() {
  searching_ = !searching_;
  query_.clear();
  for (QLineEdit* field : {appBarSearch_, listSearch_.data()}) {
    if (!field) continue;
    // With signals blocked, clearing the fields does not report a query for each of them; the
    // single refresh() below applies the whole change. The blocker ends with each turn of the
    // loop, so later typing is reported again.
    const QSignalBlocker quiet(field);
    field->clear();
  }
  refresh();
  // Comes after refresh(), which has just made the field visible; a hidden field could not take
  // the focus at once.
  if (searching_ && appBarSearch_) appBarSearch_->setFocus();
}

void ConversationsScreen::snack(const QString& text) { ui::SnackBarHost::show(this, text); }

void ConversationsScreen::pullRefresh() {
  // Does nothing while the spinner is up, so repeated pulls or F5 presses do not keep restarting a
  // load. On the error page the way to reload is the retry button or the app bar's action.
  if (body_ == Body::List || body_ == Body::Empty || body_ == Body::NoMatch) _load(false);
}

void ConversationsScreen::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_F5) {
    // F5 follows the same rule as the pull gesture and is consumed even when that rule ignores it.
    pullRefresh();
    return;
  }
  ui::Page::keyPressEvent(event);
}

// ---- account, loading and sync ----------------------------------------------

QCoro::Task<> ConversationsScreen::_ensureAccount() {
  // Both ids are needed for the shortcut. If the last answer lacked one of them, the next load or
  // pass asks again.
  if (accountId_ && deviceId_) co_return;
  QPointer<ConversationsScreen> self = this;
  ApiClient& api = api_;
  // Copied before the first suspension, so the purge below works on the coroutine's own store and
  // needs no member once the ids are set.
  LocalMessageStore messages = messageStore_;
  const Json me = co_await api.me();
  if (!self) co_return;
  const Json* account = json_values::member(me, "account");
  // An answer without an account leaves the id empty instead of failing here; _load() turns that
  // into an error, while _sync() simply does nothing. If the request itself throws, the exception
  // reaches the caller, which decides whether to show it.
  accountId_ = account ? jsonOptionalText(*account, "id") : std::nullopt;
  deviceId_ = jsonOptionalText(me, "current_device_id");
  if (accountId_) {
    const QString accountId = *accountId_;
    // Callers await this method before they fetch or receive anything, so expired messages are
    // purged before the account is first used.
    co_await messages.purgeExpiredForAccount(accountId);
  }
}

QCoro::Task<> ConversationsScreen::_load(bool silent) {
  QPointer<ConversationsScreen> self = this;
  // Each load takes the next number and compares it after its suspensions. If load 5 is waiting
  // when load 6 starts, load 5 resumes, finds 6 and leaves without touching the state, whichever
  // answer arrives first.
  const int generation = ++loadGeneration_;
  // A silent load that overtakes a full one still under way takes over its
  // spinner: its failure is then shown, or nothing would end the spinner.
  const bool shown = !silent || loading_;
  if (!silent) {
    loading_ = true;
    error_.reset();
    refresh();
  }
  // What the rest of the load needs is copied here, before the first suspension. Past an await,
  // members may be read only after `self` has been tested.
  ApiClient& api = api_;
  const PlatformSecureSessionStore store = sessionStore_;
  const SecureStorage storage = services_.storage;
  const LoadGate gate = loadGate_;
  try {
    co_await _ensureAccount();
    if (!self || self->loadGeneration_ != generation) co_return;
    const QString accountId = accountId_.value_or(QString());
    // Thrown so that it takes the same path as a network failure in the handler below. A missing
    // device id is tolerated: the list still loads, and just the background step is skipped.
    if (accountId.isEmpty()) throw StateError(u8("Identité du compte non vérifiée"));
    const std::optional<QString> deviceId = deviceId_;
    const Json conversations = co_await api.conversations();
    // The lambda holds its own store and account id and hands them by value to readVisibility(),
    // so the partition can go on reading after the screen is gone.
    const ReadVisibility read = [store, accountId](QString id) {
      return readVisibility(store, accountId, id);
    };
    const ConversationVisibilityPartition parts =
        co_await partitionConversationsByVisibility(accountId, read, conversations);
    if (gate) co_await gate(generation);
    // Fetching and partitioning both suspend, so the screen may be gone or a newer load started.
    // From here to refresh() there is no await, so visible_ and hidden_ always come from the same
    // load.
    if (!self || self->loadGeneration_ != generation) co_return;
    visible_ = parts.visible;
    hidden_ = parts.hidden;
    loading_ = false;
    refresh();

    // Runs after the list has been shown, so the user does not wait for it. It uses the load's own
    // copies and not the members, since the awaits in it are not followed by a test of `self`.
    if (deviceId) {
      const PrivateBackgroundSync background{RemotePushConsent(storage)};
      const QString device = *deviceId;
      if (co_await background.isRunning(accountId, device)) {
        QStringList ids;
        for (const Json& c : parts.visible) {
          const QString id = conversationIdOf(c).trimmed();
          if (!id.isEmpty()) ids << id;
        }
        co_await background.refreshAllowlist(accountId, device, ids);
      }
    }
  } catch (...) {
    const QString text = ui::failureText(std::current_exception());
    // The failure of a load that has been overtaken is dropped: the newer load is now responsible
    // for the spinner and the error.
    if (!self || self->loadGeneration_ != generation) co_return;
    // For a silent load that had no spinner to take over, the previous list stays as it was.
    if (shown) {
      error_ = text;
      loading_ = false;
      refresh();
    }
  }
}

// Static and given everything by value: it can be called while messages are still being received
// after the screen is gone, and then ends at the first test.
QCoro::Task<> ConversationsScreen::_onNewMessage(QPointer<ConversationsScreen> self,
                                                 PlatformSecureSessionStore store,
                                                 PrivateNotifications notifications, QString conversationId) {
  // While the application is not in front, paused_ is set and no notification is raised from here,
  // even by a receive pass that began before the pause.
  if (!self || self->paused_ || !self->accountId_) co_return;
  const QString accountId = *self->accountId_;
  const std::optional<QString> visibility =
      co_await store.readConversationVisibility(accountId, conversationId);
  // An empty result means that no visibility is recorded for the conversation. One that has been
  // hidden or deleted on this device has a record and stays quiet.
  if (!visibility) co_await notifications.onMessageReceived(accountId);
}

// Receives the pending messages once. Without both ids it returns quietly, and the pass goes on to
// its reload.
QCoro::Task<> ConversationsScreen::_sync() {
  if (!accountId_ || !deviceId_) co_return;
  QPointer<ConversationsScreen> self = this;
  // The service lives in this coroutine's frame, so it remains until receivePending() has
  // finished.
  MlsService mls(api_, sessionStore_, services_.context);
  const QString accountId = *accountId_;
  const QString deviceId = *deviceId_;
  const LocalMessageStore messages = messageStore_;
  const PlatformSecureSessionStore store = sessionStore_;
  const PrivateNotifications notifications = notifications_;
  // A plain lambda that returns the task of _onNewMessage(), not a coroutine itself. Its captures
  // are copied into that task's parameters, so the task does not depend on the lambda still
  // existing.
  const MlsService::NewMessageCallback onNew = [self, store, notifications](QString conversationId) {
    return _onNewMessage(self, store, notifications, conversationId);
  };
  co_await mls.receivePending(accountId, deviceId, messages, onNew);
}

// May be called with no timer. deleteLater() postpones the deletion to the event loop, so a timer
// whose signal is being delivered is not destroyed under it, and the pointer is cleared at once so
// that the timer counts as stopped.
void ConversationsScreen::stopTimer() {
  if (!timer_) return;
  timer_->stop();
  timer_->deleteLater();
  timer_ = nullptr;
}

// Starts the repeating timer and runs a pass immediately, so the first messages do not wait for a
// whole interval. The old timer is stopped first, so two calls in a row leave one timer running.
void ConversationsScreen::_startSync() {
  if (paused_) return;
  stopTimer();
  timer_ = ui::startRepeating(this, ui::Interval::ConversationsPoll, [this] { _tick(); });
  // A pass from before a pause may still be under way; it is left to finish, and the new timer's
  // ticks follow it.
  if (!syncing_) _firstPass();
}

QCoro::Task<> ConversationsScreen::_firstPass() {
  QPointer<ConversationsScreen> self = this;
  // Set before the first suspension; otherwise a tick arriving during the awaits would start a
  // second pass beside this one.
  syncing_ = true;
  LocalMessageStore messages = messageStore_;
  try {
    co_await _ensureAccount();
    if (!self) co_return;
    if (accountId_) {
      const QString accountId = *accountId_;
      // When the application comes back to the front the ids are usually known and
      // _ensureAccount() returns without purging, so this call clears what expired in the
      // meantime.
      co_await messages.purgeExpiredForAccount(accountId);
      if (!self) co_return;
    }
    co_await _sync();
    // Silent, so received messages can change the list without the spinner replacing it.
    if (self) co_await self->_load(true);
  } catch (...) {
    // A failed pass shows nothing; the next tick tries again.
  }
  // Reached after success and failure alike, because the handler swallows the exception. If the
  // flag stayed set, all later ticks would return at their first line and receiving would stop.
  if (self) self->syncing_ = false;
}

QCoro::Task<> ConversationsScreen::_tick() {
  // A tick that comes during a pass is dropped, not queued: if a pass outlasts two intervals, the
  // next one starts with the first tick after its end.
  if (paused_ || syncing_) co_return;
  QPointer<ConversationsScreen> self = this;
  syncing_ = true;
  try {
    co_await _ensureAccount();
    if (!self) co_return;
    co_await _sync();
    if (self) co_await self->_load(true);
  } catch (...) {
    // Swallowed: the next tick tries again.
  }
  if (self) self->syncing_ = false;
}

// Any state other than resumed counts as paused. Pausing stops the timer but does not cancel a
// pass that is already running.
void ConversationsScreen::onLifecycle(ui::AppLifecycleState state) {
  if (state == ui::AppLifecycleState::resumed) {
    // Must be cleared before _startSync(), which returns at once while the screen is paused.
    paused_ = false;
    _startSync();
  } else {
    paused_ = true;
    stopTimer();
  }
}

// ---- cards and hidden conversations -------------------------------------------

QCoro::Task<> ConversationsScreen::openConversation(QString id, QString title) {
  if (id.isEmpty()) co_return;
  ui::Navigator* navigator = ui::Navigator::of(this);
  // Tested before the page is made, so no page is created that nobody would show or own.
  if (!navigator) co_return;
  QPointer<ConversationsScreen> self = this;
  QWidget* page = makeDiscussionScreen(api_, id, title, services_.storage, services_.context);
  co_await navigator->push(page);
  // A full load once the push has completed, because what was done in the discussion may have
  // changed the list.
  if (self) co_await self->_load(false);
}

// The card menu's ways to take a discussion off this device: the menu value,
// the question, the text around the discussion's title, the button and what
// a failure says.
struct ConversationsScreen::DeviceRemoval {
  // Compared with the value the card's menu sends, so the two spellings must agree.
  const char* action;
  const char* question;
  const char* beforeTitle;
  const char* afterTitle;
  const char* confirm;
  // A prefix: the text of the actual failure is appended to it.
  const char* failure;
  // Chooses the storage steps: true marks the conversation deleted and clears its messages, false
  // just hides it.
  bool clearsMessages;
};

QCoro::Task<> ConversationsScreen::cardAction(QString id, QString title, QString value) {
  if (id.isEmpty()) co_return;
  // Static because _removeFromDevice() takes its entry by reference and reads it after the dialog
  // and the storage calls; the entry has to outlast those suspensions.
  static const DeviceRemoval removals[] = {
      {"hide", "Retirer cette discussion ?", "« ",
       " » sera masquée sur cet appareil. Les messages, les clés de chiffrement et les autres "
       "participants ne seront pas supprimés.",
       "Masquer", "Masquage impossible : ", false},
      {"delete_local", "Supprimer la discussion de cet appareil ?", "Les messages locaux de « ",
       " » seront effacés et la discussion sera masquée sur cet appareil. Cette opération ne supprime pas "
       "les messages chez les autres participants ni les clés de chiffrement. Les nouveaux messages "
       "reçus pendant la suppression seront ignorés sur cet appareil, sans affecter les autres "
       "participants.",
       "Supprimer localement", "Suppression locale incomplète : ", true},
  };
  // A value found in no entry ends the loop without any effect.
  for (const DeviceRemoval& removal : removals)
    if (value == QLatin1String(removal.action)) {
      co_await _removeFromDevice(id, title, removal);
      co_return;
    }
}

QCoro::Task<> ConversationsScreen::_removeFromDevice(QString id, QString title,
                                                     const DeviceRemoval& removal) {
  if (!accountId_) co_return;
  QPointer<ConversationsScreen> self = this;
  const QString accountId = *accountId_;
  const QString deviceId = deviceId_.value_or(QString());
  const PlatformSecureSessionStore store = sessionStore_;
  const LocalMessageStore messages = messageStore_;
  const SecureStorage storage = services_.storage;
  const QString text = u8(removal.beforeTitle) + title + u8(removal.afterTitle);
  const bool confirmed = co_await showConfirmDialog(this, u8(removal.question), text, u8(removal.confirm));
  // The dialog can stay open for long, so the screen is tested again as well as the answer.
  if (!confirmed || !self) co_return;
  try {
    const PrivateBackgroundSync background{RemotePushConsent(storage)};
    QStringList ids;
    ids << id;
    co_await background.refreshAllowlist(accountId, deviceId, ids);
    if (removal.clearsMessages) {
      // Marked first: nothing received while the archive is cleared is written back.
      co_await store.markConversationDeleted(accountId, id);
      LocalMessageStore archive = messages;
      co_await archive.clearConversation(accountId, id);
    } else {
      co_await store.hideConversation(accountId, id);
    }
    // _load() handles its own failures, so the handler below reports only failures of the removal
    // itself.
    if (self) co_await self->_load(true);
  } catch (...) {
    const QString failure = ui::failureText(std::current_exception());
    // When clearing fails after the mark was stored, the mark remains, which is why that entry
    // speaks of an incomplete deletion rather than an impossible one.
    if (self) self->snack(u8(removal.failure) + failure);
  }
}

QCoro::Task<> ConversationsScreen::showHidden() {
  if (!accountId_ || hidden_.empty()) co_return;
  QPointer<ConversationsScreen> self = this;
  const QString accountId = *accountId_;
  const PlatformSecureSessionStore store = sessionStore_;
  // The dialog works on a copy, since a periodic load can replace hidden_ while it is open.
  const Json hidden = hidden_;
  const std::optional<QString> chosen = co_await showHiddenConversationsDialog(this, hidden);
  if (!chosen || !self) co_return;
  try {
    const bool restored = co_await store.restoreHiddenConversation(accountId, *chosen);
    // The choice may be out of date by the time it is made, for example if the discussion was
    // restored meanwhile. Throwing sends this case through the same message as a storage failure.
    if (!restored) throw StateError(u8("Discussion supprimée ou déjà restaurée"));
    if (self) co_await self->_load(true);
  } catch (...) {
    const QString failure = ui::failureText(std::current_exception());
    if (self) self->snack(u8("Restauration impossible : ") + failure);
  }
}

// ---- new conversation and joining ---------------------------------------------

QCoro::Task<> ConversationsScreen::_newConversation() {
  // Asks in turn for the kind, the contact and, for a group, the name. Cancelling any of these
  // dialogs ends the flow before anything is sent.
  QPointer<ConversationsScreen> self = this;
  ApiClient& api = api_;
  const PlatformSecureSessionStore store = sessionStore_;
  const std::shared_ptr<ClientContext> context = services_.context;
  const std::optional<QString> kind = co_await showNewConversationChoice(this);
  if (!kind || !self) co_return;
  if (*kind == QStringLiteral("join")) {
    co_await self->_joinWithCode();
    co_return;
  }
  const bool group = *kind == QStringLiteral("group");
  const std::optional<QString> contact = co_await showTextEntryDialog(this, contactDialog(group));
  if (!contact || !self) co_return;
  std::optional<QString> name;
  if (group) {
    name = co_await showTextEntryDialog(this, kGroupNameDialog);
    if (!name || !self) co_return;
  }
  QString conversationId;
  try {
    const Json resolved = co_await api.resolveContact(*contact);
    const Json* found = json_values::member(resolved, "contact");
    const Json contactMap = found ? *found : Json();
    QString accountId = jsonOptionalText(contactMap, "id").value_or(QString());
    // The id may come under either key: a contact with just `account_id` set to "a1" gives "a1".
    // If neither key gives a value, or it is the text "null", nothing is created.
    if (accountId.isEmpty()) accountId = jsonOptionalText(contactMap, "account_id").value_or(QString());
    if (accountId.isEmpty() || accountId == QStringLiteral("null"))
      throw std::runtime_error("Réponse serveur incomplète");
    MlsService mls(api, store, context);
    conversationId = co_await mls.createDiscussion(contactMap, *kind, name);
    if (!self) co_return;
    // _load() keeps its failures to itself, so even if the list cannot be reloaded the success
    // message appears and the new discussion opens: it does exist by now.
    co_await self->_load(false);
    if (!self) co_return;
    self->snack(group ? u8("Groupe « ") + *name + u8(" » créé avec ") + *contact
                      : u8("Discussion créée avec ") + *contact);
  } catch (...) {
    const QString failure = ui::failureText(std::current_exception());
    if (self) self->snack(u8("Impossible de créer la discussion : ") + failure);
    // Without a conversation id there is nothing to open, so a failure ends the flow here.
    co_return;
  }
  // The last suspension was followed by a test of `self` and nothing has been awaited since, so
  // the members may be used directly here.
  ui::Navigator* navigator = ui::Navigator::of(this);
  if (!navigator) co_return;
  const QString title = group ? *name : *contact;
  QWidget* page = makeDiscussionScreen(api, conversationId, title, services_.storage, services_.context);
  co_await navigator->push(page);
}

QCoro::Task<> ConversationsScreen::_joinWithCode() {
  QPointer<ConversationsScreen> self = this;
  ApiClient& api = api_;
  const std::optional<QString> code = co_await showTextEntryDialog(this, kJoinCodeDialog);
  if (!code || !self) co_return;
  QString message;
  try {
    co_await api.joinConversationInvite(*code);
    // The list is not reloaded: a participant has yet to accept the request, and the periodic pass
    // reloads the list anyway.
    message = u8("Demande envoyée. Un participant doit maintenant l’accepter.");
  } catch (...) {
    message = u8("Code non accepté. Vérifiez les 8 caractères et sa validité (15 minutes). Détail : ") +
              ui::failureText(std::current_exception());
  }
  // Success and failure both end here with one message, shown only if the screen still exists
  // after the request.
  if (self) self->snack(message);
}
