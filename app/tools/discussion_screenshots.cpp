/*
 * Draws the discussion screen in a series of states, from made-up messages, and saves a picture of
 * each. For each width one screen is built with its automatic start off, and showPreview then
 * replaces its content from state to state. Sheets opened for a picture are closed before the next
 * state, because they would otherwise cover it. A picture that can't be written turns the result
 * false, but the remaining ones are still made.
 */
#include <QScrollBar>

#include "screens/discussion_screen.h"
#include "screens/message_list_view.h"
#include "screenshot_support.h"
#include "ui/overlay.h"

namespace screenshots {

namespace {

// The sending time is the same fixed value for each message, so the pictures don't change with the
// day of the run. The text is read as UTF-8 for its accents and emoji, the id as Latin-1.
LocalMessage message(const char* id, const char* text, bool outgoing) {
  LocalMessage m;
  m.id = QString::fromLatin1(id);
  m.text = QString::fromUtf8(text);
  m.outgoing = outgoing;
  m.sentAt = 1765890000000;
  return m;
}

// A conversation with a text, a reply, a reaction, a picture, a voice note,
// a view-once message and a long link.
QList<LocalMessage> sampleConversation() {
  LocalMessage question = message("m1", "Salut ! Tu as reçu les photos de samedi ?", false);
  LocalMessage answer =
      message("m2", "Oui, merci ! Je t’envoie la mienne, celle du coucher de soleil.", true);
  // Names the id of the question above, so the quoted message is in the list; compare `late`
  // below.
  answer.replyTo = QStringLiteral("m1");
  answer.reactionCount = 2;
  LocalMessage photo = message("m3", "plage-samedi.jpg", true);
  // The attachment carries an id and a name, and the message text repeats the file name.
  photo.attachment = Json::object({{"id", "a1"}, {"name", "plage-samedi.jpg"}});
  LocalMessage voice = message("m4", "vocal-1765890123456.m4a", false);
  voice.attachment = Json::object({{"id", "a2"}, {"name", "vocal-1765890123456.m4a"}});
  voice.reactionCount = 1;
  LocalMessage once = message("m5", "Le code du portail", false);
  once.viewOnce = true;
  LocalMessage link = message(
      "m7", "L’album : https://exemple.fr/albums/2025/plage-samedi-coucher-de-soleil-photos-originales",
      false);
  LocalMessage late = message("m6", "Parfait, à dimanche 👋\nJe prends le pain.", true);
  // No message here has this id: the reply points to a message that is not in the list.
  late.replyTo = QStringLiteral("expired");
  return {question, answer, photo, voice, once, link, late};
}

// What was said before the sample conversation, taller than the window.
QList<LocalMessage> earlierExchange() {
  const char* const texts[] = {
      "On se retrouve où samedi ?",
      "À la plage, vers 17 h ?",
      "Parfait. J’apporte les boissons.",
      "Super, je m’occupe du pique-nique.",
      "N’oublie pas le parasol 😄",
      "C’est noté !",
      "Il fera beau, d’après la météo.",
      "Génial, à samedi alors.",
      "Camille vient aussi, avec son frère.",
      "Plus on est de fous…",
  };
  QList<LocalMessage> out;
  int n = 0;
  for (const char* text : texts) {
    // Ids run from e0 to e9. Odd numbers are outgoing, so e0 is received, e1 sent, and the two
    // sides alternate. The temporary byte array lives until message has copied the id.
    out << message(QByteArray("e").append(QByteArray::number(n)).constData(), text, n % 2 == 1);
    ++n;
  }
  return out;
}

// settle lets the events caused by closing run before the caller goes on to the next picture.
void closeOverlays(QWidget& window) {
  for (ui::Overlay* o : ui::Overlay::openIn(&window)) o->close();
  settle();
}

}  // namespace

bool discussionScreenshots(const QDir& out) {
  ApiClient api(QUrl(QStringLiteral("https://127.0.0.1:9")));
  bool ok = true;
  for (int width : {1280, 600}) {
    Frame frame(width, 720);
    DiscussionScreenServices services;
    // The content comes from showPreview alone, so the screen must not start by itself.
    services.autoStart = false;
    auto* screen = new DiscussionScreen(api, QStringLiteral("c1"), QStringLiteral("Camille"), services);
    frame.navigator->setBase(screen);
    screen->showPreview(QStringLiteral("account"), QStringLiteral("device"), sampleConversation());
    const QString w = QString::number(width);
    ok &= save(frame.window, out.filePath(QStringLiteral("discussion-%1.png").arg(w)));
    screen->_chooseMessageMode();
    ok &= save(frame.window, out.filePath(QStringLiteral("discussion-modes-%1.png").arg(w)));
    closeOverlays(frame.window);
    // The first message is m1, a received text, so the sheet shows the actions for that kind of
    // message.
    screen->_messageActions(screen->messages().first());
    ok &= save(frame.window, out.filePath(QStringLiteral("discussion-actions-%1.png").arg(w)));
    closeOverlays(frame.window);
    // Scrolled up to the start when a message arrives: the marker of new
    // messages below.
    QList<LocalMessage> longer = earlierExchange() + sampleConversation();
    screen->showPreview(QStringLiteral("account"), QStringLiteral("device"), longer);
    // The longer list has to be laid out before the scroll bar is moved, since its range depends
    // on the height of the content.
    settle();
    screen->listView()->verticalScrollBar()->setValue(0);
    // The second showPreview passes the same list with one received message added at the end,
    // while the view stands at the top. That difference is what makes m8 a new arrival.
    longer << message("m8", "Tu es déjà arrivée ?", false);
    screen->showPreview(QStringLiteral("account"), QStringLiteral("device"), longer);
    ok &= save(frame.window, out.filePath(QStringLiteral("discussion-new-messages-%1.png").arg(w)));
    // Texts taken by Return while the server did not answer: in the history,
    // one waiting for the server's answer and one it refused; above the
    // field, the queued ones with their modes, the first failed; in the
    // field, a text not sent yet.
    QList<LocalMessage> waiting = sampleConversation().mid(0, 2);
    // The ids w1 and w2 are the keys of marks below; a key without a matching message would mark
    // nothing in this list.
    LocalMessage unanswered = message("w1", "Je pars maintenant, j’arrive vers 18 h.", true);
    LocalMessage refused = message("w2", "Tu peux prendre le pain ?", true);
    waiting << unanswered << refused;
    QHash<QString, std::optional<QString>> marks;
    marks.insert(QStringLiteral("w1"), std::nullopt);
    marks.insert(QStringLiteral("w2"), QStringLiteral("ApiException(409, device_queue_full)"));
    const QList<DiscussionScreen::QueuedText> queued = {
        {QString::fromUtf8("Le code du portail est 4321"), std::nullopt, true,
         DiscussionScreen::QueuedState::Failed},
        {QString::fromUtf8("Et celui de l’immeuble, 1357"), std::nullopt, true,
         DiscussionScreen::QueuedState::Waiting},
        {QString::fromUtf8("À tout à l’heure, je t’appelle en arrivant sur le parking de la plage"),
         DiscussionScreen::kOneHourMs, false, DiscussionScreen::QueuedState::Waiting},
    };
    screen->showPreview(QStringLiteral("account"), QStringLiteral("device"), waiting, marks, queued);
    // The view was left at the top by the previous state, and the waiting messages are at the end.
    screen->listView()->scrollToLatest();
    screen->composerField()->setPlainText(QString::fromUtf8("Dis-moi si tu"));
    ok &= save(frame.window, out.filePath(QStringLiteral("discussion-waiting-%1.png").arg(w)));
    // The draft was typed into the field directly, so it is cleared here before the picture of the
    // empty discussion.
    screen->composerField()->clear();
    screen->showPreview(QStringLiteral("account"), QStringLiteral("device"), {});
    ok &= save(frame.window, out.filePath(QStringLiteral("discussion-empty-%1.png").arg(w)));
  }
  return ok;
}

}  // namespace screenshots
