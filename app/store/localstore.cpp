// LocalStore: the catalogue's face. Builds the classes that do the work and hands each call
// to the one it belongs to; also the store-wide clock and the synchronous setting.
#include "store/localstore.h"
#include "store/documentcatalogue.h"
#include "store/documentimport.h"
#include "store/localartifacts.h"
#include "store/localfileplacement.h"
#include "store/localroot.h"
#include "store/localstore_values.h"
#include "store/localstoreconnection.h"
#include "store/mirrorqueue.h"
#include "store/rootreconciler.h"

#include <QByteArray>
#include <QDateTime>
#include <QRandomGenerator>
#include <QUuid>

#include <array>
#include <atomic>

namespace {

// The test clock, one for the whole process and so for every LocalStore on every thread. It is
// atomic so a test can swap it while store threads read it, and nullptr means the system clock.
std::atomic<LocalStore::Clock> g_clock{nullptr};
// The synchronous mode, process-wide like the clock, read through synchronous(); Default until a
// caller switches it.
std::atomic<LocalStore::Synchronous> g_synchronous{LocalStore::Synchronous::Default};

}  // namespace

// Every stored timestamp comes from currentTime, so a test clock set with setClock moves them all.
// Kept in UTC with milliseconds, so the texts share one zone and one format, which the ORDER BY
// created_at queries rely on to sort in time order.
QString localstore::nowText() { return LocalStore::currentTime().toUTC().toString(Qt::ISODateWithMs); }

// A UUID whose first 48 bits are the creation time in milliseconds (version 7), the rest
// random: rows made one after another sit side by side in the id indexes, so a batch of
// imports rewrites a few index pages at the end instead of one random page per row.
QString localstore::newId()
{
    // Four random 32-bit words fill all 16 bytes; the time then overwrites the first six, and the
    // version and variant bits are forced below.
    std::array<quint32, 4> words;
    QRandomGenerator::system()->fillRange(words.data(), int(words.size()));
    QByteArray bytes(reinterpret_cast<const char *>(words.data()), int(sizeof(words)));
    // This reads the system clock directly, not currentTime, so a clock installed with setClock
    // leaves the time part of new ids untouched.
    const quint64 ms = quint64(QDateTime::currentMSecsSinceEpoch());
    // Big-endian: byte i takes bits 47-8i down to 40-8i, and only the low 48 bits of ms are kept.
    // For example ms = 0x0123456789AB gives the bytes 01 23 45 67 89 AB.
    for (int i = 0; i < 6; ++i)
        bytes[i] = char(ms >> (40 - 8 * i));
    // The high nibble becomes 7 and the low nibble stays random; for example 0xA5 becomes 0x75.
    bytes[6] = char((bytes[6] & 0x0F) | 0x70);   // version 7
    // The top two bits become 10 and the other six stay random; for example 0xFF becomes 0xBF.
    bytes[8] = char((bytes[8] & 0x3F) | 0x80);   // RFC 4122 variant
    // fromRfc4122 reads the bytes in order, so the time bytes lead the text form and ids made
    // later compare greater as text.
    return QUuid::fromRfc4122(bytes).toString(QUuid::WithoutBraces);
}

// Each part takes references to parts built before it, in the order the members are declared, so
// this list must keep that order. The reconciler gets a callback that re-emits its summary as the
// localRootReconciled signal of this object.
LocalStore::LocalStore(AppState *appState, QObject *parent)
    : QObject(parent)
    , m_connection(std::make_unique<LocalStoreConnection>(this))
    , m_root(std::make_unique<LocalRoot>(appState))
    , m_catalogue(std::make_unique<DocumentCatalogue>(*m_connection))
    , m_import(std::make_unique<DocumentImport>(*m_connection, *m_root, *m_catalogue))
    , m_reconciler(std::make_unique<RootReconciler>(*m_connection, *m_root, *m_import,
                                                    [this](const QJsonObject &summary) { emit localRootReconciled(summary); }))
    , m_mirrorQueue(std::make_unique<MirrorQueue>(*m_connection))
    , m_placement(std::make_unique<LocalFilePlacement>(*m_connection, *m_root, *m_catalogue, *m_import))
    , m_artifacts(std::make_unique<LocalArtifacts>(*m_connection, *m_root, *m_mirrorQueue, *m_placement))
{
}

// Defined here, where every member class is complete, so the unique_ptrs can delete them. Members
// go in reverse order, so the connection the others reference is destroyed last.
LocalStore::~LocalStore() = default;

// Process-wide: this changes the timestamps of every store on every thread, not only this one.
void LocalStore::setClock(Clock clock) { g_clock.store(clock); }

QDateTime LocalStore::currentTime()
{
    // The pointer is loaded once, so the null check and the call use the same clock even if
    // another thread swaps it in between.
    const Clock clock = g_clock.load();
    return clock ? clock() : QDateTime::currentDateTimeUtc();
}

void LocalStore::setSynchronous(Synchronous mode) { g_synchronous.store(mode); }

LocalStore::Synchronous LocalStore::synchronous() { return g_synchronous.load(); }

// Both databasePath and writers are static on the connection class and take no instance. Every
// LocalStore in the process therefore gets the same path and the same mutex from them.
QString LocalStore::databasePath() const { return LocalStoreConnection::databasePath(); }

QRecursiveMutex &LocalStore::catalogueWriters() const { return LocalStoreConnection::writers(); }

QString LocalStore::configuredRoot() const { return m_root->configured(); }

// The resolved root, the one the path checks compare against; configuredRoot returns the text as
// set.
QString LocalStore::localRoot() const { return m_root->resolved(); }

QString LocalStore::connectionName() const { return m_connection->name(); }

// The count belongs to this instance's connection only, not to the whole process.
quint64 LocalStore::statementCount() const { return m_connection->statementCount(); }

// --- import and records ---------------------------------------------------------------------

QJsonArray LocalStore::importFiles(const QStringList &paths) { return m_import->importFiles(paths); }

QJsonObject LocalStore::importFile(const QString &path) { return m_import->importFile(path); }

ImportRecord LocalStore::prepareImport(const QString &path, bool withHash) { return m_import->prepareImport(path, withHash); }

QJsonObject LocalStore::insertImportedDocument(const ImportRecord &record) { return m_import->insertImportedDocument(record); }

void LocalStore::registerFileHandle(const QString &id, const QString &path) { m_import->registerFileHandle(id, path); }

QString LocalStore::resolveIdToPath(const QString &id) { return m_import->resolveIdToPath(id); }

QJsonObject LocalStore::hashFile(const QString &id) { return m_import->hashFile(id); }

QJsonObject LocalStore::describeFile(const QString &id) { return m_import->describeFile(id); }

QJsonObject LocalStore::getDocument(const QString &documentId) { return m_catalogue->getDocument(documentId); }

QJsonObject LocalStore::getDocumentByServerId(const QString &serverDocumentId)
{
    return m_catalogue->getDocumentByServerId(serverDocumentId);
}

std::optional<LocalVersion> LocalStore::getCurrentVersion(const QString &documentId)
{
    return m_catalogue->getCurrentVersion(documentId);
}

std::optional<LocalVersion> LocalStore::getVersion(const QString &versionId) { return m_catalogue->getVersion(versionId); }

QList<LocalVersion> LocalStore::listVersions(const QString &documentId) { return m_catalogue->listVersions(documentId); }

QJsonArray LocalStore::listDocuments(const QJsonObject &filter) { return m_catalogue->listDocuments(filter); }

QJsonArray LocalStore::listJobs(const QString &documentId) { return m_catalogue->listJobs(documentId); }

QJsonObject LocalStore::createJob(const QJsonObject &job) { return m_catalogue->createJob(job); }

void LocalStore::updateJob(const QString &jobId, const QJsonObject &patch) { m_catalogue->updateJob(jobId, patch); }

QJsonObject LocalStore::createServerGeneratedDocument(const QString &title, const QString &serverDocumentId)
{
    return m_catalogue->createServerGeneratedDocument(title, serverDocumentId);
}

LocalVersion LocalStore::upsertVersion(const VersionRecord &version) { return m_catalogue->upsertVersion(version); }

void LocalStore::markUploaded(const QString &versionId, const QJsonObject &serverDocument)
{
    m_catalogue->markUploaded(versionId, serverDocument);
}

void LocalStore::markUploadFailed(const QString &versionId, const QString &error)
{
    m_catalogue->markUploadFailed(versionId, error);
}

QJsonObject LocalStore::setDocumentStatus(const QString &documentId, const QString &status, const QString &error)
{
    return m_catalogue->setDocumentStatus(documentId, status, error);
}

// Static and needs no connection, so it can hash a file without a store or a database.
QString LocalStore::hashFileAt(const QString &path) { return DocumentImport::hashFileAt(path); }

// --- scan and reconcile ---------------------------------------------------------------------

QJsonObject LocalStore::reconcileLocalRoot() { return m_reconciler->reconcileLocalRoot(); }

// The hasher is held by RootReconciler for the whole process, so it affects every store's
// reconcile until it is reset with nullptr.
void LocalStore::setFileHasherForTesting(FileHasher hasher) { RootReconciler::setFileHasherForTesting(hasher); }

QJsonObject LocalStore::reconcileForWatcher() { return m_reconciler->reconcileForWatcher(); }

QStringList LocalStore::scannedDirectories() const { return m_reconciler->scannedDirectories(); }

// --- mirror queue and artifacts -------------------------------------------------------------

MirrorItem LocalStore::enqueueMirrorItem(const MirrorItem &record) { return m_mirrorQueue->enqueueMirrorItem(record); }

std::optional<MirrorItem> LocalStore::getMirrorItem(const QString &idOrArtifactId)
{
    return m_mirrorQueue->getMirrorItem(idOrArtifactId);
}

MirrorItem LocalStore::updateMirrorItem(const QString &idOrArtifactId, const MirrorItemPatch &patch)
{
    return m_mirrorQueue->updateMirrorItem(idOrArtifactId, patch);
}

QList<MirrorItem> LocalStore::listActiveMirrorItems() { return m_mirrorQueue->listActiveMirrorItems(); }

MirrorCounts LocalStore::mirrorCounts() { return m_mirrorQueue->mirrorCounts(); }

void LocalStore::recordArtifact(const ArtifactRecord &record) { m_artifacts->recordArtifact(record); }

ArtifactLocation LocalStore::artifactStatus(const QString &artifactId, const QString &expectedRelativePath,
                                            const QString &serverDocumentId)
{
    return m_artifacts->artifactStatus(artifactId, expectedRelativePath, serverDocumentId);
}

QJsonObject LocalStore::removeArtifact(const QString &artifactId) { return m_artifacts->removeArtifact(artifactId); }

QJsonObject LocalStore::removeDocumentArtifacts(const QString &documentId, const QString &artifactId)
{
    return m_artifacts->removeDocumentArtifacts(documentId, artifactId);
}

QJsonObject LocalStore::openArtifactFolder(const QString &artifactId, const QString &expectedRelativePath,
                                           const QString &serverDocumentId)
{
    return m_artifacts->openArtifactFolder(artifactId, expectedRelativePath, serverDocumentId);
}

// Static: this touches neither the catalogue nor the root, and only turns a FileReveal result into
// JSON.
QJsonObject LocalStore::revealFile(const QString &path) { return LocalArtifacts::revealFile(path); }

// --- delete and file placement --------------------------------------------------------------

QJsonObject LocalStore::removeFile(const QString &path) { return m_placement->removeFile(path); }

QString LocalStore::deletedTargetPath(const QString &absolutePath) { return m_placement->deletedTargetPath(absolutePath); }

QJsonObject LocalStore::deleteLocalDocument(const QString &documentId) { return m_placement->deleteLocalDocument(documentId); }

QJsonObject LocalStore::extractAdocFiles(const QJsonObject &request) { return m_placement->extractAdocFiles(request); }
