/*
 * Shows fixed text on privacy and message reception, and on opening makes one pass over the
 * account's notification, background sync and push state. The page is built first; the pass then
 * runs beside it and leaves its widgets alone. It starts by getting the account and device from
 * the server, because the later queries are keyed by them, and gives up once the screen is
 * destroyed.
 */
#include "screens/privacy_screen.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QVBoxLayout>

#include "core/background/remote_push_consent.h"
#include "core/background/unifiedpush_revocation_journal.h"
#include "core/base/app_errors.h"
#include "core/base/utf8.h"
#include "ui/icons.h"
#include "ui/theme.h"
#include "ui/widgets.h"

namespace {

struct PrivacyLine {
  ui::Icon icon;
  const char* title;
  const char* subtitle;
};
constexpr PrivacyLine kLines[] = {
    {ui::Icon::Chat, "Messages", "Le serveur relaie uniquement des enveloppes chiffrées."},
    {ui::Icon::Key, "Clés privées", "Elles restent sur vos appareils."},
    {ui::Icon::Devices, "Appareils", "Chaque appareil possède sa propre identité et peut être révoqué."},
    {ui::Icon::Eye, "Lecture", "Après accusé de réception, l’enveloppe peut être supprimée du relais."},
};

}  // namespace

PrivacyScreen::PrivacyScreen(ApiClient& api, SecureStorage storage, QWidget* parent)
    : ui::Page(parent),
      api_(api),
      storage_(storage),
      notifications_(storage),
      backgroundSync_(RemotePushConsent(storage)) {
  setObjectName(QStringLiteral("privacyScreen"));
  setTitle(u8("Confidentialité"));
  setBody(buildBody());
  // Starts at once, inside the constructor, and goes on after the first wait although its task is
  // dropped; the members it copies must be set by now.
  _readPreference();
}

QWidget* PrivacyScreen::buildBody() {
  const auto [scroll, canvas, outer] = ui::scrollingBody(32);

  outer->addWidget(ui::banner(ui::Icon::Shield, u8("Votre confidentialité"),
                              u8("Vous gardez le contrôle de vos clés, de vos appareils et de vos alertes."),
                              canvas));

  for (const PrivacyLine& l : kLines) {
    auto* row = new QWidget(canvas);
    row->setObjectName(u8(l.title));
    auto* h = new QHBoxLayout(row);
    h->setContentsMargins(16, 6, 16, 6);
    h->setSpacing(16);
    // Aligned to the top so that the icon stays level with the title beside a taller text column.
    h->addWidget(ui::iconLabel(l.icon, 24, ui::theme::kPrimary, row), 0, Qt::AlignTop);
    auto* column = new QVBoxLayout();
    column->setSpacing(2);
    column->addWidget(ui::roleLabel(u8(l.title), "title", row));
    column->addWidget(ui::roleLabel(u8(l.subtitle), "subtitle", row));
    h->addLayout(column, 1);
    outer->addWidget(row);
  }

  QFrame* c = ui::card(canvas);
  c->setObjectName(QStringLiteral("receptionCard"));
  auto* cl = new QVBoxLayout(c);
  cl->setContentsMargins(20, 18, 20, 18);
  cl->setSpacing(8);
  cl->addWidget(ui::roleLabel(u8("Confidentialité et réception des messages"), "title", c));
  cl->addWidget(ui::roleLabel(
      u8("MerrowLantern ne dépend d’aucun service de notification tiers obligatoire. Les messages sont reçus "
         "lorsque l’application est ouverte ou lorsque sa synchronisation en arrière-plan est active. Si "
         "l’application est complètement arrêtée, la réception immédiate n’est pas garantie. Les messages "
         "chiffrés restent en attente sur le serveur et sont récupérés à la prochaine connexion. Vos "
         "correspondants peuvent vous écrire à tout moment, même lorsque vous êtes déconnecté."),
      "subtitle", c));
  outer->addWidget(c);
  outer->addStretch(1);
  return scroll;
}

// Built on first use, then reused. The object lives in the screen, so the reference must not be
// used once the screen is gone.
UnifiedPushPrivate& PrivacyScreen::unifiedPush() {
  if (!unifiedPush_) unifiedPush_.emplace(api_, UnifiedPushRevocationJournal(storage_), storage_);
  return *unifiedPush_;
}

QCoro::Task<> PrivacyScreen::_readPreference() {
  QPointer<PrivacyScreen> self = this;
  const ApiClient& api = api_;
  // Copies in the coroutine's frame stay valid if the screen is destroyed during a wait. api is
  // just a reference: the client must outlive this pass.
  const PrivateNotifications notifications = notifications_;
  const PrivateBackgroundSync sync = backgroundSync_;
  const SecureStorage storage = storage_;
  try {
    const Json me = co_await api.me();
    const auto account = me.find("account");
    // Points into me, which lives as long as the coroutine. With "account": null it stays null;
    // with "id": 7 it is set but is no string. Both end in the StateError below.
    const Json* accountId = nullptr;
    if (account != me.end() && account->is_object()) {
      const auto id = account->find("id");
      if (id != account->end()) accountId = &*id;
    }
    if (!accountId || !accountId->is_string()) throw StateError(u8("Compte non vérifié"));
    const QString account_ = fromUtf8(accountId->get<std::string>());
    PrivateNotifications::consentKey(account_);
    const bool notificationsOn = co_await notifications.isEnabled(account_);
    if (!self) co_return;
    const auto device = me.find("current_device_id");
    if (device == me.end() || !device->is_string() || device->get<std::string>().empty())
      throw StateError(u8("Appareil non vérifié"));
    const QString device_ = fromUtf8(device->get<std::string>());
    co_await sync.isConsented(account_, device_);
    if (!self) co_return;
    bool active = co_await sync.isActive(account_, device_);
    if (!self) co_return;
    // Background sync does not stay on without notifications: it is suspended, then its state is
    // read again, not assumed. If it is now off, the last two queries are skipped.
    if (active && !notificationsOn) {
      co_await sync.suspend();
      if (!self) co_return;
      active = co_await sync.isActive(account_, device_);
      if (!self) co_return;
    }
    // Done before push is looked at, so the identity is recorded even when push is unavailable or
    // has no consent.
    co_await UnifiedPushRevocationJournal(storage).rememberIdentity(account_, device_);
    if (!self) co_return;
    UnifiedPushPrivate& push = unifiedPush();
    const bool available = co_await push.available();
    if (!self) co_return;
    const bool consented = co_await RemotePushConsent(storage).hasConsent(account_, device_);
    if (!self) co_return;
    // Pending push work needs both: available without consent, nothing is synchronised here.
    if (available && consented) {
      co_await push.syncPending(account_, device_);
      if (!self) co_return;
      co_await push.registrationStatus(account_, device_);
      if (!self) co_return;
    }
    co_await sync.powerStatus();
    if (!self) co_return;
    if (active) {
      co_await sync.lastSuccessfulCheck(account_, device_);
      if (!self) co_return;
      co_await sync.transportStatus(account_, device_);
    }
  } catch (...) {
    // Not shown: the content stays as it is.
  }
  // Means finished, not succeeded: a failure caught above leads here too, and the early returns
  // happen just when the screen is gone.
  if (self) checksDone_ = true;
}
