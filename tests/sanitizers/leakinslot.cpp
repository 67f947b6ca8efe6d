// Built only for the sanitized run's leak check (check-leak-report.sh): an object of ours is
// allocated in a slot that Qt's event loop calls and then dropped, the kind of leak a suppression
// naming a whole Qt library would hide, since the event loop's frames sit under the slot's.
// LeakSanitizer must report it when the program ends.
#include <QCoreApplication>
#include <QObject>
#include <QTimer>

namespace {

class DroppedObject : public QObject
{
};

class LeakInSlot : public QObject
{
public:
    // Called by the event loop (a timer's event); the object it makes is never deleted and
    // nothing keeps its address.
    void allocateAndDrop()
    {
        new DroppedObject;
        QCoreApplication::quit();
    }
};

}  // namespace

int main(int argc, char *argv[])
{
    QCoreApplication application(argc, argv);
    LeakInSlot leaker;
    QTimer::singleShot(0, &leaker, &LeakInSlot::allocateAndDrop);
    return application.exec();
}
