/*
 * Runs one discussion's screen: an app bar, a stack of spinner, error panel, empty panel and
 * message list, and a composer with its queue of texts waiting to go. _start() identifies the
 * account and device, checks the MLS group against the server, then starts the poll timer, whose
 * ticks call _receive(), which ends in _reload() and refresh(). Return moves the typed text into
 * outgoing_, and _sendOutgoing() empties that queue in order. The flags steer what may run:
 * receiving_ makes ticks skip while a step is under way, sending_ holds the queue back, and
 * paused_ stops polling in the background. The coroutines can outlive the screen, so after a
 * suspension they test a QPointer to it before touching a member.
 */
#include "screens/discussion_screen.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QStackedWidget>
#include <QTextBlock>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include "core/attachments/attachment_service.h"
#include "core/base/app_errors.h"
#include "core/base/json_values.h"
#include "core/base/utf8.h"
#include "core/mls/mls_service.h"
#include "models/message_list_model.h"
#include "screens/discussion_options.h"
#include "screens/message_list_view.h"
#include "ui/failure_text.h"
#include "ui/icons.h"
#include "ui/intervals.h"
#include "ui/overlay.h"
#include "ui/snack_bar.h"
#include "ui/theme.h"
#include "ui/widgets.h"

namespace {

constexpr std::chrono::milliseconds kLongSnack{4000};

// A wrapped label in a centred column at most maxWidth pixels wide. (A
// wrapped label placed with a centring alignment gets one line's height and
// is cut off.)
QHBoxLayout* centredColumn(QLabel* label, int maxWidth) {
  // The label's stretch of 100 against 1 on either side lets it take nearly the whole row until it
  // reaches maxWidth; the space left over is then split between the two sides. In a row of 1000
  // pixels with maxWidth 560, the label gets 560 and about 220 stay free on the left and on the
  // right.
  label->setMaximumWidth(maxWidth);
  label->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  auto* row = new QHBoxLayout();
  row->addStretch(1);
  row->addWidget(label, 100);
  row->addStretch(1);
  return row;
}

// The composer's modes: entry, value, per-message expiry, view-once.
struct MessageMode {
  const char* label;
  const char* value;
  // Empty means the mode sets no expiry of its own. A text that is not view-once then falls back
  // to the conversation's time to live, when there is one.
  std::optional<qint64> expiryMs;
  bool viewOnce;
};
// The first entry doubles as the fallback of modeOf(), so the normal mode has to stay at the
// front. The value strings must be distinct: _chooseMessageMode() finds the chosen mode again by
// comparing them.
const MessageMode kModes[] = {
    {"Normal", "normal", std::nullopt, false},
    {"Éphémère — 1 heure", "1h", DiscussionScreen::kOneHourMs, false},
    {"Éphémère — 24 heures", "24h", DiscussionScreen::kOneDayMs, false},
    {"Voir une fois", "once", std::nullopt, true},
};

// The mode a text was taken with, as the mode sheet names it.
const MessageMode& modeOf(std::optional<qint64> expiryMs, bool viewOnce) {
  // Both fields have to match. One hour without view-once gives the second entry; an expiry
  // combined with view-once matches no entry and is shown as the first one.
  for (const MessageMode& m : kModes)
    if (m.expiryMs == expiryMs && m.viewOnce == viewOnce) return m;
  return kModes[0];
}

// Where a queued text is (by DiscussionScreen::QueuedState), and the most
// the queue's panel takes before it scrolls (three rows and a half).
const char* const kQueuedStates[] = {"En attente", "Envoi en cours…", "Échec de l’envoi"};
// A cap in pixels, not a fixed height: refreshQueue() gives the panel the smaller of this and the
// height of its rows.
constexpr int kQueueHeight = 172;

// The line under a sent message whose post got no answer yet (the server
// may have it), and the start of the one under a message the server then
// refused for good.
const char* const kWaitingLine = "Envoi en cours…";
const char* const kRefusedLine = "Envoi impossible : ";

// What a send reports: a failure before the message left, and a message
// that went out to the conversation but could not be kept in this device's
// archive (it is not offered again: sending it twice would duplicate it).
struct SendReport {
  const char* failed;
  const char* notKept;
  // The flag chooses the prefix, so a failure raised after the message left is worded as a storage
  // problem and not as a failed send. The callers set it right after the send call returns and
  // before they append to the archive.
  QString text(bool sent, std::exception_ptr failure) const {
    return QString::fromUtf8(sent ? notKept : failed) + ui::failureText(failure);
  }
};
const SendReport kTextReport = {"Envoi impossible : ",
                                "Message envoyé, mais non conservé sur cet appareil : "};
const SendReport kAttachmentReport = {"Pièce jointe impossible : ",
                                      "Pièce jointe envoyée, mais non conservée sur cet appareil : "};
const SendReport kVoiceNoteReport = {"Note vocale impossible : ",
                                     "Note vocale envoyée, mais non conservée sur cet appareil : "};

// The start's refusals when the group cannot be used on this device.
const char* const kNoGroupAnywhere =
    "Aucun groupe MLS n’est enregistré sur cet appareil ni activé sur le serveur pour cette discussion. Les "
    "données sont conservées ; récupération sécurisée nécessaire.";
const char* const kNoLocalGroup =
    "Le groupe MLS existe sur le serveur mais pas dans le stockage chiffré de cet appareil. Vérifiez les "
    "autres appareils avant toute récupération.";
const char* const kNoActiveDevice =
    "Le groupe MLS est présent localement mais aucun appareil n’est activé sur le serveur. Récupération "
    "coordonnée nécessaire.";

// A small turning arc.
QCoro::Task<std::optional<QString>> askChoice(QWidget* owner, QString title, QString text,
                                              std::vector<std::pair<QString, ui::ButtonRole>> buttons) {
  // The answer is the label of the pressed button itself, so callers compare it with the exact
  // text they passed in. It is empty when the dialog ends without a button's answer.
  ui::Dialog<QString> dialog(owner, title);
  QLabel* body = ui::roleLabel(text, "subtitle");
  dialog.content()->addWidget(body);
  for (const auto& [label, role] : buttons) {
    // The lambda needs its own copy: it runs on a click, when the loop has long moved past this
    // pair.
    const QString value = label;
    dialog.addButton(
        label, [value] { return std::optional<QString>(value); }, role);
  }
  std::optional<QString> answer = co_await dialog.exec();
  co_return answer;
}

}  // namespace

// ---- composer field ----------------------------------------------------------

ComposerField::ComposerField(QWidget* parent) : QPlainTextEdit(parent) {
  setObjectName(QStringLiteral("composerField"));
  setPlaceholderText(QStringLiteral("Message"));
  setTabChangesFocus(true);
  setLineWrapMode(QPlainTextEdit::WidgetWidth);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setStyleSheet(
      QStringLiteral("QPlainTextEdit#composerField { background: #E4E8F4; border: none; border-radius: 20px; "
                     "padding: 4px 12px; "
                     "font-size: 15px; }"));
  connect(this, &QPlainTextEdit::textChanged, this, &ComposerField::fitLines);
  // Wrapping changes the number of visual lines without any change of the text, for example when
  // the window is made narrower. That is why the document's size is watched as well as its
  // content.
  connect(document()->documentLayout(), &QAbstractTextDocumentLayout::documentSizeChanged, this,
          &ComposerField::fitLines);
  fitLines();
}

void ComposerField::keyPressEvent(QKeyEvent* event) {
  // The main Return key and the keypad's Enter count alike. Alone they submit and the event stops
  // here, so no line break reaches the text; with Shift they insert a newline, which starts a new
  // block that fitLines() counts.
  const bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
  if (enter && !(event->modifiers() & Qt::ShiftModifier)) {
    emit submitted();
    return;
  }
  if (enter) {
    insertPlainText(QStringLiteral("\n"));
    return;
  }
  QPlainTextEdit::keyPressEvent(event);
}

// One to five lines high; more scrolls.
void ComposerField::fitLines() {
  // Adds up the visual lines of the blocks, counting a block that has not been laid out yet as
  // one, then clamps the sum to 1 to 5. With a line spacing of 18 and a margin of 4, one line
  // gives 18 + 8 + 10 = 36, raised to the minimum of 42; eight lines count as five and give 90 +
  // 18 = 108.
  int lines = 0;
  for (QTextBlock b = document()->begin(); b.isValid(); b = b.next())
    lines += qMax(1, b.layout() ? b.layout()->lineCount() : 1);
  lines = qBound(1, lines, 5);
  const int lineHeight = fontMetrics().lineSpacing();
  const int h = lines * lineHeight + 2 * int(document()->documentMargin()) + 10;
  if (height() != h) setFixedHeight(qMax(42, h));
}

// ---- screen ----------------------------------------------------------------

DiscussionScreen::DiscussionScreen(ApiClient& api, QString conversationId, QString title, Services services,
                                   QWidget* parent)
    : ui::Page(parent),
      api_(api),
      conversationId_(std::move(conversationId)),
      title_(std::move(title)),
      services_(std::move(services)),
      sessionStore_(services_.storage),
      messageStore_(services_.storage, services_.context),
      recorder_(services_.makeRecorder ? services_.makeRecorder() : makeAudioRecorder()),
      picker_(services_.filePicker ? services_.filePicker : nativeFilePicker()) {
  // By now the stores, the recorder and the picker have been built from services_, so services_
  // must be declared before them in the class: members are initialised in declaration order. An
  // absent recorder factory or file picker is replaced by the platform's own.
  setObjectName(QStringLiteral("discussionScreen"));
  setProperty("conversationId", conversationId_);

  // App bar: the lock badge, the name and "Discussion chiffrée".
  auto* heading = new QWidget();
  auto* h = new QHBoxLayout(heading);
  h->setContentsMargins(0, 0, 0, 0);
  h->setSpacing(12);
  auto* badge = new QLabel(heading);
  badge->setFixedSize(36, 36);
  badge->setAlignment(Qt::AlignCenter);
  badge->setPixmap(ui::iconPixmap(ui::Icon::Lock, 20, ui::theme::kOnPrimaryContainer));
  badge->setStyleSheet(QStringLiteral("background: #DCE3FF; border-radius: 18px;"));
  h->addWidget(badge);
  auto* texts = new QVBoxLayout();
  texts->setSpacing(0);
  nameLabel_ = new ui::ElidedLabel(title_, heading);
  nameLabel_->setObjectName(QStringLiteral("discussionName"));
  nameLabel_->setStyleSheet(QStringLiteral("font-size: 18px; font-weight: 600;"));
  // The name can come from the server, so it is shown as plain text: markup inside it appears as
  // typed instead of being rendered.
  nameLabel_->setTextFormat(Qt::PlainText);
  nameLabel_->setMinimumWidth(40);
  // With the Ignored policy the length of the name does not count in the layout's wishes, so a
  // long name is elided instead of widening the window.
  nameLabel_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  texts->addStretch(1);
  texts->addWidget(nameLabel_);
  QLabel* encrypted = ui::roleLabel(u8("Discussion chiffrée"), "caption", heading);
  encrypted->setWordWrap(false);
  texts->addWidget(encrypted);
  texts->addStretch(1);
  h->addLayout(texts, 1);
  setTitleWidget(heading);

  actions_ = new QWidget();
  auto* a = new QHBoxLayout(actions_);
  a->setContentsMargins(0, 0, 0, 0);
  a->setSpacing(4);
  QToolButton* more = ui::iconButton(ui::Icon::MoreVert, u8("Plus d’options"), actions_);
  QToolButton* add = ui::iconButton(ui::Icon::Person, u8("Ajouter un participant"), actions_);
  refreshAction_ = ui::iconButton(ui::Icon::Refresh, u8("Actualiser"), actions_);
  a->addWidget(more);
  a->addWidget(add);
  a->addWidget(refreshAction_);
  addAction(actions_);
  connect(more, &QToolButton::clicked, this, [this] {
    // The click asks again whether the discussion is interactive, although refresh() hides these
    // buttons when it is not: hiding follows the last refresh, while the state may have changed
    // since.
    if (isInteractive()) emit moreOptionsRequested();
  });
  connect(add, &QToolButton::clicked, this, [this] {
    if (isInteractive()) emit addParticipantRequested();
  });
  connect(refreshAction_, &QToolButton::clicked, this, [this] { refreshNow(); });
  DiscussionOptions::attach(this, more);

  // The body has to be built before refresh() is called, because refresh() writes to the name
  // label, the actions, the page stack and the composer without testing for null.
  setBody(buildBody());
  refresh();

  connect(&ui::LifecycleHub::instance(), &ui::LifecycleHub::stateChanged, this,
          &DiscussionScreen::onLifecycle);
  // The application may already be in the background when the screen opens. No state change would
  // announce that, so the current state is read once here, after subscribing to later ones.
  paused_ = ui::LifecycleHub::instance().state() != ui::AppLifecycleState::resumed;
  // The start is queued, so it runs from the event loop once the constructor has returned, which
  // leaves the creator time to set hooks such as onDeviceSync. If the screen is destroyed first,
  // Qt drops the call.
  if (services_.autoStart)
    QMetaObject::invokeMethod(
        this, [this] { _start(); }, Qt::QueuedConnection);
}

void DiscussionScreen::showPreview(QString accountId, QString deviceId, QList<LocalMessage> messages,
                                   QHash<QString, std::optional<QString>> waiting, QList<QueuedText> queued) {
  // Puts the given state in place directly, without asking the server or reading the archive. The
  // queued texts get fresh random ids, since rows and resends are addressed by id, and no reply
  // target. Clearing loading_ and error_ lets refresh() show the list or the empty panel.
  accountId_ = std::move(accountId);
  deviceId_ = std::move(deviceId);
  messages_ = std::move(messages);
  waiting_ = std::move(waiting);
  outgoing_.clear();
  for (const QueuedText& text : queued)
    outgoing_.append(
        {text.text, {text.expiryMs, text.viewOnce, std::nullopt}, MlsService::_randomId(), text.state});
  loading_ = false;
  error_.reset();
  refreshQueue();
  refresh();
}

DiscussionScreen::~DiscussionScreen() {
  // The hub is a shared instance that outlives this screen. Cutting the link first keeps a state
  // change from restarting the polling while the members are being torn down.
  disconnect(&ui::LifecycleHub::instance(), nullptr, this, nullptr);
  stopPolling();
  discardRecording();
}

// A recording still running is not sent: the recorder goes, then its file.
void DiscussionScreen::discardRecording() {
  // The recorder goes before its file, because it may still be writing there; its destructor stops
  // the recording. recorder_ is null afterwards, which _toggleVoiceNote() tests for.
  recorder_.reset();
  // recordingPath_ is filled before the recorder starts and cleared once the recording has been
  // stopped, so a path left here means a file that nobody else will remove.
  if (!recordingPath_.isEmpty()) QFile::remove(recordingPath_);
  recordingPath_.clear();
}

QWidget* DiscussionScreen::buildBody() {
  auto* body = new QWidget();
  body->setObjectName(QStringLiteral("pageBody"));
  body->setAttribute(Qt::WA_StyledBackground);
  auto* column = new QVBoxLayout(body);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);

  // The pages are found by index: refresh() converts a Body value to an int. The order in which
  // they are added below (spinner, error, empty, list) must therefore match the order of the Body
  // enumerators; a page inserted in the middle would shift the ones after it.
  states_ = new QStackedWidget(body);
  // Spinner.
  auto* spinnerPage = new QWidget();
  auto* sp = new QVBoxLayout(spinnerPage);
  sp->addStretch(1);
  sp->addWidget(new ui::Spinner(44, ui::theme::kPrimary, spinnerPage), 0, Qt::AlignHCenter);
  sp->addStretch(1);
  states_->addWidget(spinnerPage);
  // Error panel.
  auto* errorPage = new QWidget();
  errorPage->setObjectName(QStringLiteral("errorPanel"));
  auto* ep = new QVBoxLayout(errorPage);
  ep->setContentsMargins(32, 24, 32, 24);
  ep->setSpacing(12);
  ep->addStretch(1);
  ep->addWidget(ui::iconLabel(ui::Icon::ErrorOutline, 56, ui::theme::kError, errorPage), 0, Qt::AlignHCenter);
  auto* heading = ui::roleLabel(u8("Impossible de charger la discussion"), "heading", errorPage);
  heading->setAlignment(Qt::AlignCenter);
  ep->addWidget(heading);
  errorLabel_ = ui::roleLabel(QString(), "error", errorPage);
  errorLabel_->setObjectName(QStringLiteral("errorText"));
  errorLabel_->setAlignment(Qt::AlignCenter);
  errorLabel_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  ep->addLayout(centredColumn(errorLabel_, 560));
  auto* suspended = ui::roleLabel(u8("Envoi et modifications du groupe suspendus tant que le chiffrement MLS "
                                     "n’est pas disponible. Les données locales sont conservées."),
                                  "subtitle", errorPage);
  suspended->setAlignment(Qt::AlignCenter);
  ep->addLayout(centredColumn(suspended, 560));
  QPushButton* retry = ui::filledButton(u8("Réessayer"), errorPage);
  ep->addSpacing(8);
  ep->addWidget(retry, 0, Qt::AlignHCenter);
  ep->addStretch(2);
  connect(retry, &QPushButton::clicked, this, [this] {
    // loading_ is set before the refresh so that the spinner replaces the error panel at once. The
    // old error_ is still there at that moment, but loading_ takes precedence, and _start() then
    // clears it.
    loading_ = true;
    refresh();
    _start();
  });
  states_->addWidget(errorPage);
  // No messages.
  auto* emptyPage = new QWidget();
  emptyPage->setObjectName(QStringLiteral("emptyPanel"));
  auto* mp = new QVBoxLayout(emptyPage);
  mp->setContentsMargins(32, 24, 32, 24);
  mp->addStretch(1);
  auto* none = ui::roleLabel(u8("Aucun message. Les messages sont chiffrés de bout en bout et conservés "
                                "localement sur vos appareils."),
                             "subtitle", emptyPage);
  none->setAlignment(Qt::AlignCenter);
  mp->addLayout(centredColumn(none, 520));
  mp->addStretch(1);
  states_->addWidget(emptyPage);
  // The list.
  model_ = new MessageListModel(this);
  list_ = new MessageListView(model_);
  connect(list_, &MessageListView::tapped, this, &DiscussionScreen::onTapped);
  connect(list_, &MessageListView::longPressed, this, &DiscussionScreen::onLongPressed);
  states_->addWidget(list_);
  column->addWidget(states_, 1);

  composer_ = buildComposer();
  composer_->setParent(body);
  column->addWidget(composer_);
  return body;
}

QWidget* DiscussionScreen::buildComposer() {
  auto* composer = new QFrame();
  composer->setObjectName(QStringLiteral("composer"));
  composer->setStyleSheet(
      QStringLiteral("QFrame#composer { background: #FFFFFF; border-top: 1px solid #C5C6D2; }"));
  auto* column = new QVBoxLayout(composer);
  column->setContentsMargins(12, 8, 12, 10);
  column->setSpacing(6);

  // The texts taken by Return, apart from the field being typed.
  queuePanel_ = new QScrollArea(composer);
  queuePanel_->setObjectName(QStringLiteral("queuedTexts"));
  queuePanel_->setFrameShape(QFrame::NoFrame);
  queuePanel_->setWidgetResizable(true);
  queuePanel_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  auto* rows = new QWidget();
  rows->setObjectName(QStringLiteral("queuedTextRows"));
  rows->setStyleSheet(QStringLiteral("QWidget#queuedTextRows { background: #FFFFFF; }"));
  queueRows_ = new QVBoxLayout(rows);
  queueRows_->setContentsMargins(0, 0, 0, 0);
  queueRows_->setSpacing(4);
  queuePanel_->setWidget(rows);
  queuePanel_->setStyleSheet(QStringLiteral("QScrollArea#queuedTexts { background: #FFFFFF; }"));
  queuePanel_->hide();
  column->addWidget(queuePanel_);

  replyRow_ = new QWidget(composer);
  replyRow_->setObjectName(QStringLiteral("replyRow"));
  auto* r = new QHBoxLayout(replyRow_);
  r->setContentsMargins(8, 0, 0, 0);
  r->setSpacing(8);
  r->addWidget(ui::iconLabel(ui::Icon::Reply, 20, ui::theme::kPrimary, replyRow_));
  replyPreview_ = new ui::ElidedLabel(replyRow_);
  replyPreview_->setObjectName(QStringLiteral("replyPreview"));
  replyPreview_->setTextFormat(Qt::PlainText);
  replyPreview_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  r->addWidget(replyPreview_, 1);
  QToolButton* cancelReply = ui::iconButton(ui::Icon::Close, u8("Annuler la réponse"), replyRow_);
  r->addWidget(cancelReply);
  connect(cancelReply, &QToolButton::clicked, this, [this] { setReplyTarget(std::nullopt); });
  column->addWidget(replyRow_);

  auto* row = new QHBoxLayout();
  row->setSpacing(4);
  modeButton_ = ui::iconButton(ui::Icon::Timer, u8("Mode : normal"), composer);
  modeButton_->setObjectName(QStringLiteral("modeButton"));
  attachButton_ = ui::iconButton(ui::Icon::Attach, u8("Joindre un fichier"), composer);
  voiceButton_ = ui::iconButton(ui::Icon::Mic, u8("Note vocale"), composer);
  voiceButton_->setObjectName(QStringLiteral("voiceButton"));
  field_ = new ComposerField(composer);
  sendButton_ = ui::filledButton(u8("Envoyer"), composer);
  sendButton_->setObjectName(QStringLiteral("Envoyer"));
  auto* sendRow = new QHBoxLayout(sendButton_);
  sendRow->setContentsMargins(12, 0, 0, 0);
  sendSpinner_ = new ui::Spinner(16, ui::theme::kOnSurfaceVariant, sendButton_);
  // The spinner sits on top of the button, so mouse events have to pass through it to the button.
  sendSpinner_->setAttribute(Qt::WA_TransparentForMouseEvents);
  sendRow->addWidget(sendSpinner_, 0, Qt::AlignVCenter);
  sendRow->addStretch(1);
  sendSpinner_->hide();
  row->addWidget(modeButton_, 0, Qt::AlignBottom);
  row->addWidget(attachButton_, 0, Qt::AlignBottom);
  row->addWidget(voiceButton_, 0, Qt::AlignBottom);
  row->addWidget(field_, 1, Qt::AlignBottom);
  row->addSpacing(4);
  row->addWidget(sendButton_, 0, Qt::AlignBottom);
  column->addLayout(row);

  connect(modeButton_, &QToolButton::clicked, this, [this] { _chooseMessageMode(); });
  connect(attachButton_, &QToolButton::clicked, this, [this] { _attachFile(); });
  connect(voiceButton_, &QToolButton::clicked, this, [this] { _toggleVoiceNote(); });
  connect(sendButton_, &QPushButton::clicked, this, [this] { _send(); });
  // Return and the button lead to the same step, but only the button is disabled during a send.
  // Return keeps working then: _send() takes the text into the queue, and it leaves when the
  // running send ends.
  connect(field_, &ComposerField::submitted, this, [this] { _send(); });
  return composer;
}

bool DiscussionScreen::isPolling() const { return pollTimer_ && pollTimer_->isActive(); }

void DiscussionScreen::refresh() {
  // The name read from the server wins over the title the screen was opened with. When the
  // conversation has no name there, name_ is empty and the title is used again.
  const QString shown = name_ ? *name_ : title_;
  nameLabel_->setText(shown);
  nameLabel_->setToolTip(shown);
  setTitle(shown);  // the page's title is the name shown
  const bool interactive = isInteractive();
  actions_->setVisible(interactive);
  Body body = Body::List;
  // The order of the tests sets the precedence: loading hides an old error, and an error hides the
  // messages already loaded.
  if (loading_) {
    body = Body::Spinner;
  } else if (error_) {
    body = Body::Error;
    errorLabel_->setText(*error_);
  } else if (messages_.isEmpty()) {
    body = Body::Empty;
  }
  if (body == Body::List || body == Body::Empty) {
    QHash<QString, QString> lines;
    // An entry without a refusal is a message still waiting for the server's answer; one with a
    // text was refused for good and shows that text after the prefix. Messages absent from
    // waiting_ get no line.
    for (auto it = waiting_.begin(); it != waiting_.end(); ++it)
      lines.insert(it.key(), it.value() ? u8(kRefusedLine) + *it.value() : u8(kWaitingLine));
    model_->setMessages(messages_, lines);
  }
  body_ = body;
  states_->setCurrentIndex(int(body));
  composer_->setVisible(interactive);
  refreshComposer();
}

void DiscussionScreen::refreshComposer() {
  // Brings the composer's widgets in line with the state members. Code that changes the reply
  // target, the mode, recording_ or sending_ has to call this afterwards, or the buttons keep
  // their old look.
  replyRow_->setVisible(replyTo_.has_value());
  // Line breaks in the quoted message become spaces, because the preview has a single elided line.
  if (replyTo_) replyPreview_->setText(ViewOnceGate::replyPreview(*replyTo_).replace(u'\n', u' '));
  const QString mode = viewOnce_ ? u8("Mode : voir une fois")
                                 : (messageExpiryMs_ ? u8("Mode : éphémère") : u8("Mode : normal"));
  modeButton_->setToolTip(mode);
  modeButton_->setAccessibleName(mode);
  modeButton_->setIcon(
      ui::makeIcon(viewOnce_ ? ui::Icon::Eye : ui::Icon::Timer,
                   (viewOnce_ || messageExpiryMs_) ? ui::theme::kPrimary : ui::theme::kOnSurface));
  // Attachments and voice notes cannot be started during a send. The text field stays enabled,
  // since texts have a queue to wait in.
  attachButton_->setEnabled(!sending_);
  voiceButton_->setEnabled(!sending_);
  const QString voice = recording_ ? u8("Arrêter et envoyer") : u8("Note vocale");
  voiceButton_->setToolTip(voice);
  voiceButton_->setAccessibleName(voice);
  voiceButton_->setIcon(ui::makeIcon(recording_ ? ui::Icon::Stop : ui::Icon::Mic,
                                     recording_ ? ui::theme::kError : ui::theme::kOnSurface));
  sendButton_->setEnabled(!sending_);
  sendSpinner_->setVisible(sending_);
}

void DiscussionScreen::setReplyTarget(std::optional<LocalMessage> message) {
  replyTo_ = std::move(message);
  refreshComposer();
}

void DiscussionScreen::snack(const QString& text) { ui::SnackBarHost::show(this, text); }

// ---- start, receiving and polling -------------------------------------------

QCoro::Task<> DiscussionScreen::_start() {
  // A QPointer turns null when the screen is destroyed, which can happen during any co_await
  // below. The values needed later are copied out of the members first, so that the calls can go
  // on without the screen.
  QPointer<DiscussionScreen> self = this;
  // "Réessayer" also comes through here, so a timer left from before must not tick while the group
  // is being checked.
  stopPolling();
  error_.reset();
  ApiClient& api = api_;
  const QString conversationId = conversationId_;
  const PlatformSecureSessionStore store = sessionStore_;
  const std::shared_ptr<ClientContext> context = services_.context;
  try {
    const Json me = co_await api.me();
    if (!self) co_return;
    // Either id may be missing in the answer. _receive() then returns without doing anything, so
    // the checks below still run.
    const Json* account = json_values::member(me, "account");
    accountId_ = account ? jsonOptionalText(*account, "id") : std::nullopt;
    deviceId_ = jsonOptionalText(me, "current_device_id");
    // The first receive step comes before the group is looked for, so that what it brings to this
    // device already counts in hasLocalGroup().
    co_await _receive();
    if (!self) co_return;

    MlsService mls(api, store, context);
    const Json devices = co_await api.conversationMlsDevices(conversationId);
    if (!self) co_return;
    const bool local = co_await mls.hasLocalGroup(conversationId);
    if (!self) co_return;
    // Two facts give four cases. Without a local group, an empty device list means no group
    // anywhere, and a list with entries means the group exists but not here. With a local group,
    // an empty list means no device is active on the server. Only a local group together with at
    // least one active device lets the start continue.
    if (!local) throw StateError(u8(devices.empty() ? kNoGroupAnywhere : kNoLocalGroup));
    if (devices.empty()) throw StateError(u8(kNoActiveDevice));
    co_await mls.syncRevocations(conversationId);
    co_await mls.syncOwnDevices(conversationId);
    if (!self) co_return;

    // A second receive step follows the device synchronisation, so that the list shown at the end
    // of the start takes in what arrived in the meantime.
    co_await _receive();
    if (!self) co_return;
    co_await _reload();
    if (!self) co_return;
    co_await _refreshConversationSettings();
    if (!self) co_return;
    // Polling begins only when the whole start has succeeded. After a failure the error panel
    // stays without a timer behind it until the user tries again.
    _startPolling();
  } catch (...) {
    const QString text = ui::failureText(std::current_exception());
    if (self) self->error_ = text;
  }
  if (!self) co_return;
  loading_ = false;
  refresh();
}

QCoro::Task<> DiscussionScreen::_receive() {
  // Does nothing until _start() has learned both ids. Failures are thrown to the caller: _start()
  // turns them into the error panel, while the ticks and the manual refresh swallow them.
  if (!accountId_ || !deviceId_) co_return;
  QPointer<DiscussionScreen> self = this;
  MlsService mls(api_, sessionStore_, services_.context);
  const QString accountId = *accountId_;
  const QString deviceId = *deviceId_;
  const QString conversationId = conversationId_;
  // The store, like the ids, is copied for the duration of the wait, so that receivePending() does
  // not depend on a member of a screen that may be closed meanwhile.
  const LocalMessageStore store = messageStore_;
  co_await mls.receivePending(accountId, deviceId, store);
  if (!self) co_return;
  // The counter goes up only after a successful receive, whoever asked for it. Device
  // synchronisation runs on the multiples of kDeviceSyncEvery, and _tick() reads the same counter
  // to decide when to refresh the settings.
  const int counter = ++receiveCounter_;
  if (counter % kDeviceSyncEvery == 0) {
    if (onDeviceSync) onDeviceSync();
    co_await mls.syncRevocations(conversationId);
    co_await mls.syncOwnDevices(conversationId);
    if (!self) co_return;
  }
  // Resending comes before the reload, so that an answer obtained here is already reflected in the
  // marks _reload() reads.
  co_await _resendWaiting();
  if (!self) co_return;
  co_await _reload();
}

// The sent messages whose answer was lost go again (the same requests)
// while the screen runs; still without an answer, they wait for the next
// receive step.
QCoro::Task<> DiscussionScreen::_resendWaiting() {
  // Only entries without a refusal count. A refused message goes again at the user's request
  // alone, so a waiting_ that holds nothing but refusals makes no request here.
  const bool unanswered = std::any_of(waiting_.begin(), waiting_.end(),
                                      [](const std::optional<QString>& refusal) { return !refusal; });
  if (!unanswered) co_return;
  try {
    MlsService mls(api_, sessionStore_, services_.context);
    const QString conversationId = conversationId_;
    co_await mls.resendWaiting(conversationId);
  } catch (...) {
  }
}

// "Renvoyer" on a sent message the server refused: it goes again (nobody
// has it), and the composer's texts wait behind it as behind any send.
QCoro::Task<> DiscussionScreen::_sendWaitingAgain(QString messageId) {
  // sending_ is held until the reload is over, so the composer's texts cannot overtake this
  // message. The call at the end then lets go of those queued meanwhile.
  if (!isInteractive() || sending_) co_return;
  QPointer<DiscussionScreen> self = this;
  sending_ = true;
  refreshComposer();
  std::exception_ptr failure;
  try {
    MlsService mls(api_, sessionStore_, services_.context);
    const QString conversationId = conversationId_;
    co_await mls.resendWaiting(conversationId, messageId);
  } catch (...) {
    // C++ does not allow co_await inside a catch block. The exception is therefore kept, then
    // reported and followed by the reload after the block; the other send steps follow the same
    // pattern.
    failure = std::current_exception();
  }
  if (!self) co_return;
  if (failure) snack(kTextReport.text(false, failure));
  co_await _reloadAfterSend();
  if (!self) co_return;
  sending_ = false;
  refreshComposer();
  _sendOutgoing();
}

// "Supprimer" on a sent message the server refused: it leaves this
// device's history, never sent.
QCoro::Task<> DiscussionScreen::_dropWaiting(QString messageId) {
  QPointer<DiscussionScreen> self = this;
  try {
    MlsService mls(api_, sessionStore_, services_.context);
    const QString conversationId = conversationId_;
    co_await mls.dropWaiting(conversationId, messageId);
  } catch (...) {
    const QString failure = ui::failureText(std::current_exception());
    if (self) self->snack(u8("Suppression impossible : ") + failure);
  }
  // The history is read again whether the removal succeeded or not, so the list shows what is
  // really stored.
  if (self) co_await self->_reloadAfterSend();
}

// The archive, with the sent messages still waiting for the server's
// answer: those it holds are marked, and those it lacks yet (the app
// stopped before it kept them) are shown where they were sent.
QCoro::Task<> DiscussionScreen::_reload() {
  if (!accountId_) co_return;
  QPointer<DiscussionScreen> self = this;
  LocalMessageStore store = messageStore_;
  const QString accountId = *accountId_;
  const QString conversationId = conversationId_;
  // The archive is read first and a failure there goes to the caller. A failure to read the
  // waiting messages is tolerated: the archive is shown without marks.
  QList<LocalMessage> loaded = co_await store.load(accountId, conversationId);
  if (!self) co_return;
  QList<MlsService::WaitingMessage> waiting;
  try {
    MlsService mls(api_, sessionStore_, services_.context);
    waiting = co_await mls.waitingMessages(accountId, conversationId);
  } catch (...) {
    // Shown as the archive has them until the next reload.
  }
  if (!self) co_return;
  QHash<QString, std::optional<QString>> marks;
  QList<LocalMessage> unarchived;
  for (const MlsService::WaitingMessage& w : waiting) {
    marks.insert(w.message.id, w.refusal);
    // A waiting message that is already archived only gets its mark. Adding it to the list as well
    // would show it twice under the same id.
    if (std::none_of(loaded.begin(), loaded.end(),
                     [&](const LocalMessage& m) { return m.id == w.message.id; }))
      unarchived.append(w.message);
  }
  // The marks are replaced as a whole, not merged, so a message the server has answered since the
  // last reload loses its line.
  waiting_ = std::move(marks);
  showMessages(std::move(loaded), std::move(unarchived));
}

void DiscussionScreen::showMessages(QList<LocalMessage> archived, QList<LocalMessage> unarchived) {
  // Each message is put before the first archived one sent strictly later, which relies on the
  // archive being in order of sentAt. With archived times 10, 20 and 30, a message of 20 lands
  // after the existing 20 and before 30; one of 40 finds nothing later and goes to the end.
  for (const LocalMessage& m : unarchived) {
    const auto later = std::find_if(archived.begin(), archived.end(),
                                    [&](const LocalMessage& a) { return a.sentAt > m.sentAt; });
    archived.insert(later, m);
  }
  messages_ = std::move(archived);
  refresh();
}

// The list after a send: a failure to read the archive again is left to the
// next receive step, which reloads it (the send itself is already reported).
QCoro::Task<> DiscussionScreen::_reloadAfterSend() {
  try {
    co_await _reload();
  } catch (...) {
  }
}

QCoro::Task<> DiscussionScreen::_refreshConversationSettings() {
  QPointer<DiscussionScreen> self = this;
  if (onSettingsRefresh) onSettingsRefresh();
  ApiClient& api = api_;
  const Json list = co_await api.conversations();
  if (!self) co_return;
  // Looks for this conversation in the server's list and stops at the match, skipping entries that
  // are not objects. When it is not found, the name and the time to live keep their last known
  // values.
  for (const Json& c : list) {
    const Json* id = c.is_object() ? json_values::member(c, "id") : nullptr;
    if (!id || jsonText(*id) != conversationId_) continue;
    name_ = jsonOptionalText(c, "name");
    ttlSeconds_ = json_values::optionalInt(c, "ttl_seconds");
    refresh();
    break;
  }
}

void DiscussionScreen::stopPolling() {
  if (!pollTimer_) return;
  pollTimer_->stop();
  // The timer is deleted from the event loop and not at once, because this can be reached while
  // one of its own ticks is being handled.
  pollTimer_->deleteLater();
  pollTimer_ = nullptr;
}

void DiscussionScreen::_startPolling() {
  // Stopping first keeps a single timer however often this is called. While the application is
  // paused none is created; onLifecycle() calls here again on return.
  stopPolling();
  if (paused_) return;
  pollTimer_ = ui::startRepeating(this, ui::Interval::DiscussionPoll, [this] { _tick(); });
}

QCoro::Task<> DiscussionScreen::_tick() {
  // A tick that finds a receive step still running is dropped, not queued, so a slow network does
  // not pile up requests. receiving_ stays set through the settings refresh too.
  if (paused_ || receiving_) co_return;
  QPointer<DiscussionScreen> self = this;
  receiving_ = true;
  try {
    co_await _receive();
    if (self && self->receiveCounter_ % kSettingsRefreshEvery == 0)
      co_await self->_refreshConversationSettings();
  } catch (...) {
    // Swallowed: the next tick tries again.
  }
  if (self) self->receiving_ = false;
}

// "Actualiser": one receive step at once, unless one runs already; a
// failure is not shown.
QCoro::Task<> DiscussionScreen::refreshNow() {
  if (!isInteractive() || receiving_) co_return;
  QPointer<DiscussionScreen> self = this;
  receiving_ = true;
  try {
    co_await _receive();
  } catch (...) {
  }
  if (self) self->receiving_ = false;
}

QCoro::Task<> DiscussionScreen::_resumeReceive() {
  QPointer<DiscussionScreen> self = this;
  // The caller has already checked that no step runs. The flag makes the ticks of the timer just
  // restarted wait for this one.
  receiving_ = true;
  try {
    co_await _receive();
  } catch (...) {
  }
  if (self) self->receiving_ = false;
}

void DiscussionScreen::onLifecycle(ui::AppLifecycleState state) {
  if (state != ui::AppLifecycleState::resumed) {
    paused_ = true;
    stopPolling();
    return;
  }
  paused_ = false;
  // Coming back while the start is running or after it failed must not start the polling here:
  // _start() does so itself at its end, and reads paused_, which is already up to date.
  if (loading_ || error_ || !accountId_ || !deviceId_) return;
  _startPolling();
  // One step goes at once, so that messages received in the background do not wait for the first
  // tick.
  if (!receiving_) _resumeReceive();
}

// ---- texts and modes ---------------------------------------------------------

bool DiscussionScreen::TextOptions::operator==(const TextOptions& other) const {
  // Two replies are equal when they quote the same message id, even if the two copies of that
  // message differ in content.
  const auto replyId = [](const TextOptions& o) {
    return o.replyTo ? std::optional<QString>(o.replyTo->id) : std::nullopt;
  };
  return expiryMs == other.expiryMs && viewOnce == other.viewOnce && replyId(*this) == replyId(other);
}

DiscussionScreen::TextOptions DiscussionScreen::composerOptions() const {
  return {messageExpiryMs_, viewOnce_, replyTo_};
}

void DiscussionScreen::setComposerOptions(TextOptions options) {
  messageExpiryMs_ = options.expiryMs;
  viewOnce_ = options.viewOnce;
  replyTo_ = std::move(options.replyTo);
  refreshComposer();
}

// Return: the text typed in the field is taken, trimmed, with the
// composer's options, as a text of its own; the field is empty again and
// the options are back to normal for the next text.
void DiscussionScreen::takeTypedText() {
  const QString text = field_->toPlainText().trimmed();
  // A field with nothing but blanks is left as it is, and so are the chosen mode and the reply
  // target.
  if (text.isEmpty()) return;
  // The id is drawn now and not at the moment of sending, so a text sent again after a failure
  // keeps it. The options are copied into the entry before they are reset below.
  outgoing_.append({text, composerOptions(), MlsService::_randomId(), QueuedState::Waiting});
  field_->clear();
  setComposerOptions({});
  refreshQueue();
}

QCoro::Task<> DiscussionScreen::_send() {
  if (!isInteractive()) co_return;
  // The text joins the queue even while another send runs; _sendOutgoing() then returns
  // immediately, and the running send reaches the new text later.
  takeTypedText();
  // A queue stopped at a failed text goes on from it: that text again first.
  if (!outgoing_.isEmpty() && outgoing_.front().state == QueuedState::Failed)
    outgoing_.front().state = QueuedState::Waiting;
  co_await _sendOutgoing();
}

// "Renvoyer" on the failed text: it goes again, under the same id, and the
// texts after it follow.
void DiscussionScreen::sendQueuedAgain(const QString& id) {
  for (OutgoingText& queued : outgoing_)
    if (queued.id == id && queued.state == QueuedState::Failed) queued.state = QueuedState::Waiting;
  refreshQueue();
  _sendOutgoing();
}

// "Retirer": a text not on its way leaves the queue unsent; the texts after
// a failed one taken back go on.
void DiscussionScreen::takeBack(const QString& id) {
  outgoing_.removeIf(
      [&](const OutgoingText& queued) { return queued.id == id && queued.state != QueuedState::Sending; });
  refreshQueue();
  _sendOutgoing();
}

// Sends the queued texts one after the other in their order, each with the
// options of its own Return, unless a send runs already (it comes back here
// when it ends). A text sent leaves the queue. A failure stops the queue at
// that text, marked: the texts after it wait, each with its own options,
// and what is in the field stays as it is.
QCoro::Task<> DiscussionScreen::_sendOutgoing() {
  if (sending_ || outgoing_.isEmpty() || !accountId_) co_return;
  // A failed text at the head blocks the queue until the user sends it again or takes it back.
  // That keeps the order: the texts behind it cannot go ahead of it.
  if (outgoing_.front().state != QueuedState::Waiting) co_return;
  QPointer<DiscussionScreen> self = this;
  sending_ = true;
  refreshComposer();
  while (!outgoing_.isEmpty() && outgoing_.front().state == QueuedState::Waiting) {
    outgoing_.front().state = QueuedState::Sending;
    refreshQueue();
    // Copies and not references: during the wait below the user may add texts or take others back,
    // and either can move the elements of outgoing_.
    const QString text = outgoing_.front().text;
    const TextOptions options = outgoing_.front().options;
    const QString id = outgoing_.front().id;
    bool sent = false;
    std::exception_ptr failure;
    try {
      // The text's own expiry wins over the conversation's time to live, which is in seconds: 3600
      // becomes 3,600,000 ms. The end is counted from the sending and not from Return, so time
      // spent in the queue does not shorten it. A view-once text gets no end time, even where the
      // conversation has a time to live.
      std::optional<qint64> duration = options.expiryMs;
      if (!duration && ttlSeconds_) duration = *ttlSeconds_ * 1000;
      std::optional<qint64> expiresAt;
      if (duration && !options.viewOnce) expiresAt = QDateTime::currentMSecsSinceEpoch() + *duration;
      std::optional<QString> replyId;
      if (options.replyTo) replyId = options.replyTo->id;
      const QString conversationId = conversationId_;
      const QString accountId = *accountId_;
      LocalMessageStore store = messageStore_;
      MlsService mls(api_, sessionStore_, services_.context);
      // Sent, or waiting for the server's answer (then the server may have
      // it: it is in the history as waiting, and goes again by itself).
      const LocalMessage message =
          co_await mls.sendText(conversationId, text, expiresAt, replyId, options.viewOnce, id);
      // Set between the two calls on purpose. If only the append fails, the text still leaves the
      // queue, whereas a failure in sendText() keeps it there as failed.
      sent = true;
      co_await store.append(accountId, conversationId, message);
    } catch (...) {
      failure = std::current_exception();
    }
    if (!self) co_return;
    // The text on its way stays at the head of the queue: nothing else
    // takes a text that is sending.
    if (sent)
      outgoing_.removeFirst();
    else
      outgoing_.front().state = QueuedState::Failed;
    refreshQueue();
    if (failure) snack(kTextReport.text(sent, failure));
    co_await _reloadAfterSend();
    if (!self) co_return;
    if (!sent) break;
  }
  sending_ = false;
  refreshComposer();
}

QList<DiscussionScreen::QueuedText> DiscussionScreen::queuedTexts() const {
  QList<QueuedText> out;
  for (const OutgoingText& queued : outgoing_)
    out.append({queued.text, queued.options.expiryMs, queued.options.viewOnce, queued.state});
  return out;
}

// One row per queued text above the field: its mode, its text on one line,
// where it is, and what the user may do with it.
void DiscussionScreen::refreshQueue() {
  // The rows go at once (a button of one may be the sender of this call):
  // out of the panel now, deleted from the event loop.
  while (QLayoutItem* item = queueRows_->takeAt(0)) {
    if (QWidget* w = item->widget()) {
      w->hide();
      w->setParent(nullptr);
      w->deleteLater();
    }
    // takeAt() hands the layout item over to the caller, and deleting the item does not delete its
    // widget; the two are released separately.
    delete item;
  }
  for (const OutgoingText& queued : outgoing_) {
    const MessageMode& mode = modeOf(queued.options.expiryMs, queued.options.viewOnce);
    auto* row = new QFrame();
    row->setObjectName(QStringLiteral("queuedText"));
    row->setProperty("messageId", queued.id);
    const bool failed = queued.state == QueuedState::Failed;
    row->setStyleSheet(
        QStringLiteral("QFrame#queuedText { background: %1; border: 1px solid %2; border-radius: 12px; }")
            .arg(failed ? QStringLiteral("#FFF4F3") : QStringLiteral("#F3F7FE"),
                 failed ? ui::theme::kError.name() : ui::theme::kOutlineVariant.name()));
    auto* h = new QHBoxLayout(row);
    h->setContentsMargins(10, 4, 4, 4);
    h->setSpacing(8);
    const bool marked = mode.viewOnce || mode.expiryMs;
    h->addWidget(
        ui::iconLabel(mode.viewOnce ? ui::Icon::Eye : (mode.expiryMs ? ui::Icon::Timer : ui::Icon::Chat), 18,
                      marked ? ui::theme::kPrimary : ui::theme::kOnSurfaceVariant, row),
        0, Qt::AlignVCenter);
    auto* texts = new QVBoxLayout();
    texts->setSpacing(0);
    auto* text = new ui::ElidedLabel(queued.text, row);
    text->setObjectName(QStringLiteral("queuedTextBody"));
    // What the user typed is shown literally, even when it looks like markup.
    text->setTextFormat(Qt::PlainText);
    text->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    text->setStyleSheet(QStringLiteral("font-size: 14px;"));
    texts->addWidget(text);
    // The state serves as the index, so the texts in kQueuedStates must stay in the order of the
    // QueuedState enumerators.
    const QString where = u8(kQueuedStates[int(queued.state)]);
    auto* caption = new ui::ElidedLabel(u8(mode.label) + u8(" · ") + where, row);
    caption->setObjectName(QStringLiteral("queuedTextCaption"));
    caption->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    caption->setStyleSheet(QStringLiteral("font-size: 12px; color: %1;")
                               .arg(failed ? ui::theme::kError.name() : ui::theme::kOnSurfaceVariant.name()));
    texts->addWidget(caption);
    h->addLayout(texts, 1);
    // The buttons capture a copy of the id. A reference to the queue's element would dangle once
    // the queue changes, and a position in the queue would point to another text after a removal.
    const QString id = queued.id;
    if (failed) {
      QToolButton* again = ui::iconButton(ui::Icon::Refresh, u8("Renvoyer"), row);
      h->addWidget(again, 0, Qt::AlignVCenter);
      connect(again, &QToolButton::clicked, this, [this, id] { sendQueuedAgain(id); });
    }
    // A text on its way offers no button, only a spinner: _sendOutgoing() counts on finding it at
    // the head of the queue when the send returns.
    if (queued.state != QueuedState::Sending) {
      QToolButton* back = ui::iconButton(ui::Icon::Close, u8("Retirer"), row);
      h->addWidget(back, 0, Qt::AlignVCenter);
      connect(back, &QToolButton::clicked, this, [this, id] { takeBack(id); });
    } else {
      auto* turning = new ui::Spinner(16, ui::theme::kOnSurfaceVariant, row);
      h->addWidget(turning, 0, Qt::AlignVCenter);
      h->addSpacing(8);
    }
    queueRows_->addWidget(row);
  }
  queuePanel_->setVisible(!outgoing_.isEmpty());
  // As high as its rows, up to about three and a half of them; more scroll.
  queuePanel_->widget()->adjustSize();
  // The height is measured after the new rows are in place. Rows of 100 pixels in all give a panel
  // of 100; rows of 400 give 172, and the rest scrolls.
  const int rowsHeight = queuePanel_->widget()->sizeHint().height();
  queuePanel_->setFixedHeight(qMin(rowsHeight, kQueueHeight));
}

QCoro::Task<> DiscussionScreen::_chooseMessageMode() {
  QPointer<DiscussionScreen> self = this;
  std::vector<ui::SheetItem<QString>> items;
  for (const MessageMode& m : kModes)
    items.push_back(
        {m.viewOnce ? ui::Icon::Eye : ui::Icon::Timer, u8(m.label), QString::fromLatin1(m.value)});
  const std::optional<QString> chosen = co_await ui::showChoiceSheet<QString>(this, items);
  // Closing the sheet without a choice keeps the current mode.
  if (!self || !chosen) co_return;
  for (const MessageMode& m : kModes) {
    if (*chosen != QLatin1String(m.value)) continue;
    // Expiry and view-once are set together from one entry, so choosing a mode replaces the
    // previous one completely. The choice holds for the next text only, since takeTypedText()
    // resets it.
    messageExpiryMs_ = m.expiryMs;
    viewOnce_ = m.viewOnce;
  }
  refreshComposer();
}

// ---- attachments and voice notes ---------------------------------------------

QCoro::Task<> DiscussionScreen::_attachFile() {
  if (!isInteractive() || sending_) co_return;
  QPointer<DiscussionScreen> self = this;
  // (Arguments named before the co_await: see ViewOnceGate.)
  const QString title = u8("Envoyer une pièce jointe");
  const QString text = u8(
      "Les métadonnées des images JPEG/PNG (dont la position GPS) sont supprimées localement avant "
      "chiffrement. Optimisé réduit aussi la taille des photos JPEG ; Original conserve leurs dimensions.");
  const std::vector<std::pair<QString, ui::ButtonRole>> buttons = {{u8("Original"), ui::ButtonRole::Text},
                                                                   {u8("Optimisé"), ui::ButtonRole::Filled}};
  const std::optional<QString> choice = co_await askChoice(this, title, text, buttons);
  if (!self || !choice) co_return;
  // askChoice() answers with the button's label, so this text must stay identical to the one in
  // the list above; otherwise the original would be sent whichever button was pressed.
  const bool optimize = *choice == u8("Optimisé");
  const std::shared_ptr<FilePicker> picker = picker_;
  const std::optional<PickedFile> picked = co_await picker->pick(this);
  if (!self || !picked) co_return;
  const QString conversationId = conversationId_;
  const std::optional<QString> accountId = accountId_;
  LocalMessageStore store = messageStore_;
  // Tells whether this call set sending_ itself. When the file is too large or cannot be read, the
  // end must neither clear the flag nor restart the queue.
  bool started = false;
  bool sent = false;
  std::exception_ptr failure;
  try {
    // The size is known before anything is read.
    if (picked->size > AttachmentService::kMaxFileSize)
      throw StateError(u8("La taille maximale est de 50 Mio"));
    mls::SecureBytes bytes = AttachmentService::optimizeForSend(picked->name, picked->read(), optimize);
    // The limit is checked again on the bytes that would really be sent: their number may differ
    // from the size given by the picker once the file has been read and prepared.
    if (qint64(bytes.size()) > AttachmentService::kMaxFileSize)
      throw StateError(u8("La taille maximale est de 50 Mio"));
    // Checked before sending_ is set, because the archive needs the account once the message is
    // out.
    if (!accountId) throw StateError(u8("Identité du compte non vérifiée"));
    sending_ = true;
    started = true;
    refreshComposer();
    MlsService mls(api_, sessionStore_, services_.context);
    AttachmentService attachments(api_, mls);
    const QString name = picked->name;
    const LocalMessage message =
        co_await attachments.send(std::move(bytes), conversationId, name, std::nullopt);
    sent = true;
    co_await store.append(*accountId, conversationId, message);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!self) co_return;
  if (failure) snack(kAttachmentReport.text(sent, failure));
  if (sent) co_await _reloadAfterSend();
  if (!self || !started) co_return;
  sending_ = false;
  refreshComposer();
  _sendOutgoing();  // the texts whose Return came meanwhile
}

QCoro::Task<> DiscussionScreen::_toggleVoiceNote() {
  if (!isInteractive() || sending_ || !recorder_) co_return;
  QPointer<DiscussionScreen> self = this;
  AudioRecorder* recorder = recorder_.get();
  // One button serves both halves: the first press starts a recording and returns, the next one
  // stops it and goes on to the sending.
  if (!recording_) {
    const bool allowed = co_await recorder->hasPermission();
    if (!self) co_return;
    if (!allowed) {
      ui::SnackBarHost::show(this, u8("Autorisation microphone nécessaire."), kLongSnack);
      co_return;
    }
    const QString path = QDir::tempPath() + QStringLiteral("/merrowlantern-voice-") +
                         QString::number(QDateTime::currentMSecsSinceEpoch()) + QStringLiteral(".m4a");
    // Recorded before start() is awaited, so that a screen closed during the wait still finds the
    // file to remove in discardRecording().
    recordingPath_ = path;
    try {
      co_await recorder->start(path);
    } catch (...) {
      if (self) self->snack(u8("Note vocale impossible : ") + ui::failureText(std::current_exception()));
      // Removed even when the screen is gone, since the failed start may have left a partial file;
      // only the member needs the screen.
      QFile::remove(path);
      if (self) self->recordingPath_.clear();
      co_return;
    }
    if (!self) co_return;
    recording_ = true;
    refreshComposer();
    co_return;
  }

  // Copied because the screen, and the member with it, may be gone when stop() returns. The
  // recorder may also report another file than the one requested; in that case the requested one
  // is removed as well.
  const QString started = recordingPath_;
  std::optional<QString> path;
  try {
    path = co_await recorder->stop();
  } catch (...) {
    // A failed stop counts as no recording: nothing is sent, and the file at the requested path is
    // removed just below.
    path.reset();
  }
  // The clear audio leaves the disk on every path from here.
  if (!started.isEmpty() && (!path || *path != started)) QFile::remove(started);
  if (!self) {
    if (path) QFile::remove(*path);
    co_return;
  }
  recording_ = false;
  recordingPath_.clear();
  refreshComposer();
  if (!path) co_return;
  // Without a known account the note could not be archived, and _sendVoiceNote() reads accountId_
  // without testing it.
  if (!accountId_) {
    QFile::remove(*path);
    co_return;
  }
  co_await _sendVoiceNote(*path);
}

QCoro::Task<> DiscussionScreen::_sendVoiceNote(QString path) {
  QPointer<DiscussionScreen> self = this;
  const QString conversationId = conversationId_;
  const QString accountId = *accountId_;
  // The time to live is read before the send starts, so a change arriving during the wait does not
  // affect this note.
  const std::optional<qint64> ttl = ttlSeconds_;
  LocalMessageStore store = messageStore_;
  bool started = false;
  bool sent = false;
  std::exception_ptr failure;
  try {
    std::optional<mls::SecureBytes> read = AttachmentService::readClearFile(path);
    if (!read) throw StateError(u8("Lecture de la note vocale impossible"));
    mls::SecureBytes bytes = std::move(*read);
    // An empty recording is dropped without a message: sending_ is not set, no failure is kept,
    // and the file is still removed below.
    if (!bytes.empty()) {
      sending_ = true;
      started = true;
      refreshComposer();
      std::optional<qint64> expiresAt;
      // Seconds become milliseconds counted from now: a time to live of 60 puts the end 60,000 ms
      // ahead. Without one the note does not expire.
      if (ttl) expiresAt = QDateTime::currentMSecsSinceEpoch() + *ttl * 1000;
      const QString name = QStringLiteral("vocal-") + QString::number(QDateTime::currentMSecsSinceEpoch()) +
                           QStringLiteral(".m4a");
      MlsService mls(api_, sessionStore_, services_.context);
      AttachmentService attachments(api_, mls);
      const LocalMessage message =
          co_await attachments.send(std::move(bytes), conversationId, name, expiresAt);
      sent = true;
      co_await store.append(accountId, conversationId, message);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  // The file holds clear audio: it goes whatever happened.
  QFile::remove(path);
  if (!self) co_return;
  if (failure) snack(kVoiceNoteReport.text(sent, failure));
  if (sent) co_await _reloadAfterSend();
  if (!self || !started) co_return;
  sending_ = false;
  refreshComposer();
  _sendOutgoing();  // the texts whose Return came meanwhile
}

QCoro::Task<> DiscussionScreen::_downloadAttachment(LocalMessage message) {
  if (!message.attachment) co_return;
  QPointer<DiscussionScreen> self = this;
  const QString title = u8("Enregistrer la pièce jointe ?");
  const QString text =
      u8("Le fichier sera déchiffré et conservé dans les documents de l’application. Il ne sera pas supprimé "
         "automatiquement si le message ou la discussion expire. À utiliser sur un appareil de confiance.");
  const std::vector<std::pair<QString, ui::ButtonRole>> buttons = {
      {u8("Annuler"), ui::ButtonRole::Text}, {u8("Enregistrer en clair"), ui::ButtonRole::Filled}};
  const std::optional<QString> choice = co_await askChoice(this, title, text, buttons);
  // A dialog closed without an answer gives an empty value, which differs from the label too, so
  // only the explicit button goes on.
  if (!self || choice != u8("Enregistrer en clair")) co_return;
  try {
    MlsService mls(api_, sessionStore_, services_.context);
    AttachmentService attachments(api_, mls);
    const Json descriptor = *message.attachment;
    // The download runs to its end even if the screen is closed in the meantime; only the message
    // about its result is then left out.
    const QString path = co_await attachments.download(descriptor);
    if (self) self->snack(u8("Fichier enregistré : ") + path);
  } catch (...) {
    const QString failure = ui::failureText(std::current_exception());
    if (self) self->snack(u8("Téléchargement impossible : ") + failure);
  }
}

// ---- view-once and message actions -------------------------------------------

QCoro::Task<> DiscussionScreen::_viewOnce(LocalMessage message) {
  if (!accountId_) co_return;
  QPointer<DiscussionScreen> self = this;
  const QString accountId = *accountId_;
  const QString conversationId = conversationId_;
  const QString id = message.id;
  // The text is copied beforehand because consuming the message removes it from both the store and
  // messages_, and it still has to be shown after that.
  const QString text = message.text;
  LocalMessageStore store = messageStore_;
  // (Named before the co_await: see ViewOnceGate.)
  const ViewOnceGate::Action consume = [self, store, accountId, conversationId,
                                        id]() mutable -> QCoro::Task<> {
    // The stored copy goes first. If that fails, the exception leaves before the list is touched,
    // and the message stays visible as it was.
    co_await store.remove(accountId, conversationId, id);
    if (!self) co_return;
    self->messages_.removeIf([&](const LocalMessage& m) { return m.id == id; });
    // A reply being prepared to this message is cancelled too, as its preview is made from the
    // message that has just been removed.
    if (self->replyTo_ && self->replyTo_->id == id) self->replyTo_.reset();
    self->refresh();
  };
  const ViewOnceGate::Action reveal = [self, text]() -> QCoro::Task<> {
    if (!self) co_return;
    ui::Dialog<bool> dialog(self, u8("Message à voir une fois"));
    QLabel* body = ui::roleLabel(text, "title");
    body->setTextInteractionFlags(Qt::TextSelectableByMouse);
    dialog.content()->addWidget(body);
    dialog.addButton(
        u8("Fermer"), [] { return std::optional<bool>(true); }, ui::ButtonRole::Filled);
    dialog.overlay()->setDismissible(false);
    co_await dialog.exec();
  };
  try {
    // Both actions stay named locals of this coroutine during the wait: a lambda that is itself a
    // coroutine reads its captures from the closure object, which therefore has to live as long as
    // it runs.
    co_await viewOnceGate_.consumeAndReveal(consume, id, reveal);
  } catch (...) {
    if (self)
      ui::SnackBarHost::show(self, u8("Ouverture impossible : suppression locale non confirmée."),
                             kLongSnack);
  }
}

QCoro::Task<> DiscussionScreen::_messageActions(LocalMessage message) {
  if (!isInteractive()) co_return;
  QPointer<DiscussionScreen> self = this;
  // A sent message the server refused for good: nobody has it.
  if (const auto it = waiting_.constFind(message.id); it != waiting_.constEnd() && it.value()) {
    const std::vector<ui::SheetItem<QString>> unsent = {
        {ui::Icon::Refresh, u8("Renvoyer"), QStringLiteral("again")},
        {ui::Icon::Close, u8("Supprimer"), QStringLiteral("drop")},
    };
    const std::optional<QString> chosen = co_await ui::showChoiceSheet<QString>(this, unsent);
    if (!self || !chosen) co_return;
    if (*chosen == QLatin1String("again"))
      co_await _sendWaitingAgain(message.id);
    else
      co_await _dropWaiting(message.id);
    co_return;
  }
  const std::vector<ui::SheetItem<QString>> items = {
      {ui::Icon::Reply, u8("Répondre"), QStringLiteral("reply")},
      {ui::Icon::Plus, u8("Réagir"), QStringLiteral("like"), u8("👍")},
  };
  const std::optional<QString> chosen = co_await ui::showChoiceSheet<QString>(this, items);
  if (!self || !chosen) co_return;
  if (*chosen == QLatin1String("reply")) {
    setReplyTarget(message);
    field_->setFocus();
    co_return;
  }
  if (!accountId_) co_return;
  const QString accountId = *accountId_;
  const QString conversationId = conversationId_;
  LocalMessageStore store = messageStore_;
  try {
    MlsService mls(api_, sessionStore_, services_.context);
    const QString reactionId = co_await mls.sendReaction(conversationId, message.id);
    co_await store.addReaction(accountId, conversationId, message.id, reactionId);
    // The reaction is stored under the id the send returned, and the list is then read again from
    // the archive instead of being changed in place.
    if (self) co_await self->_reload();
  } catch (...) {
    // Not reported; nothing is stored.
  }
}

void DiscussionScreen::onTapped(int row) {
  // The row comes from a mouse event on the view, so it is checked against the model as it is now.
  // The message is then copied, because a reload during the action can replace the model's
  // content.
  if (row < 0 || row >= model_->rowCount()) return;
  const LocalMessage message = model_->message(row);
  switch (model_->bubble(row).content) {
    case MessageBubble::Content::Attachment:
      _downloadAttachment(message);
      break;
    case MessageBubble::Content::ViewOnceReceived:
      _viewOnce(message);
      break;
    default:
      break;
  }
}

void DiscussionScreen::onLongPressed(int row) {
  if (row < 0 || row >= model_->rowCount()) return;
  _messageActions(model_->message(row));
}
