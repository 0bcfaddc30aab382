/*
 * Keeps one record per CAN bus of the devices, device names and user variables that decoded
 * messages describe, and has changes written to disk after a quiet period. The config methods
 * merge a message's valid entries into the record under one mutex and restart a countdown.
 * slot_Timer counts down, takes the file texts under that same mutex and writes them once it is
 * released. The look-ups answer from the same maps, also under the mutex. Connecting a bus resets
 * its user variables and writes their file at once, without the countdown.
 */
#include "N2kXmlRegistry.h"
#include "N2kRegistryFields.h"

#include "application_logger/ApplicationLogger.h"
#include "utils/system/MutexAttr.h"

#include <QTimer>

#include <cmath>
#include <cstdlib>
#include <vector>

namespace {

const char* const kUnit = "N2kXmlRegistry";

// Gates the two look-ups between name and address: for another bus name they answer "unknown"
// before taking the mutex. The config methods do not use it and accept any bus name.
bool isLookupBus(const QString& canName)
{
    return canName == QLatin1String("can0") || canName == QLatin1String("can1");
}

// The first valid entry of that name, from the start of the list.
const sDispValue* firstValid(const QList<sDispValue>& values, const char* name)
{
    // The returned pointer refers to an entry inside the caller's list, so it must be used before
    // that list changes or goes out of scope.
    for (const sDispValue& e : values)
        if (e.valid && e.name == QLatin1String(name))
            return &e;
    return nullptr;
}

} // namespace

QString sDeviceInfo::deviceName() const
{
    // This text is also the key of Name2N2kAddMap, so a change to the order or the separator
    // changes how devices are matched. Parts not yet received come out empty between separators,
    // which is why configDeviceInfo enters a name in the map only once claim and product
    // information are both known.
    const QString sep = QStringLiteral(" - ");
    return ManufacturerCode + sep + ModelID + sep + QString::number(Instance) + sep + ModelSerial + sep + DeviceClass +
           sep + DeviceFunction;
}

N2kDeviceRegistry::N2kDeviceRegistry(const std::string& directory) : m_directory(directory)
{
    // Recursive, with priority inheritance: real-time bus threads contend with
    // the main thread for it.
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    // A refusal is only logged: the mutex is still created, recursive but without priority
    // inheritance. The attributes must be complete before pthread_mutex_init, as later changes to
    // them do not reach the mutex.
    if (pthread_mutexattr_setprotocol(&attr, PTHREAD_PRIO_INHERIT) != 0)
        Log << kUnit << ": priority inheritance refused for the registry mutex" << std::endl;
    pthread_mutex_init(&canBusInfoMutex, &attr);
    pthread_mutexattr_destroy(&attr);

    timer = new QTimer(this);
    connect(timer, &QTimer::timeout, this, &N2kDeviceRegistry::slot_Timer);
    timer->setTimerType(Qt::CoarseTimer);
    timer->start(TIMER_PERIOD_MS);
}

N2kDeviceRegistry::~N2kDeviceRegistry()
{
    // The timer goes before the mutex, so that no tick can lock a destroyed mutex. Deleting it
    // here also takes it off this object's list of children, so QObject does not delete it again.
    delete timer;
    timer = nullptr;
    pthread_mutex_destroy(&canBusInfoMutex);
}

sCanBusInfo& N2kDeviceRegistry::bus(const QString& canName)
{
    // The index operator creates an empty record for an unknown bus, so this is a write and needs
    // the mutex held. The look-ups use constFind instead, so that a question about an unknown bus
    // adds nothing.
    return m_canBusInfoMap[canName];
}

sCanBusInfo N2kDeviceRegistry::busInfo(const QString& canName)
{
    MutexLock lock(canBusInfoMutex);
    CanBusInfoMap::const_iterator it = m_canBusInfoMap.constFind(canName);
    return it == m_canBusInfoMap.constEnd() ? sCanBusInfo() : it.value();
}

void N2kDeviceRegistry::requestDeviceSave(sCanBusInfo& info)
{
    // Each change puts the countdown back to its full value, so a burst of messages ends in one
    // write after the last of them. The flag is needed too: slot_Timer skips a bus that does not
    // have it set. The caller holds the mutex.
    info.cmptRequestSaveDevicesInformationJson = SAVE_DELAY_TICKS;
    info.bTimerSaveJSON = true;
}

void N2kDeviceRegistry::setConnectState(uint8_t handle, const QString& canName, bool bConnected)
{
    PendingFile userVars;
    {
        MutexLock lock(canBusInfoMutex);
        sCanBusInfo& info = bus(canName);
        info.handle = handle;
        // Zeroing the counters cancels delayed writes still pending for this bus, on connection
        // and disconnection alike.
        info.cmptRequestSaveUserVarJson = 0;
        info.cmptRequestSaveDevicesInformationJson = 0;
        info.cmptRequestSaveNavicoSourcesJson = 0;
        info.bTimerSaveJSON = false;
        info.bConnected = bConnected;
        if (!bConnected)
            return;
        // The reset and the file text belong to one locked section, so the file holds exactly the
        // fresh defaults. The write comes after the block, with the mutex released.
        initUserVar(canName);
        userVars = userVarFile(canName);
    }
    writeFile(userVars, "saveUserVarJson");
}

void N2kDeviceRegistry::initUserVar(const QString& canName)
{
    // Refills the table with 42 names: User1 to User16, Remote0 to Remote9 and User17 to User32.
    // The caller holds the mutex.
    sCanBusInfo& info = bus(canName);
    info.UserVarHash.clear();
    QStringList names;
    for (int i = 1; i <= 16; ++i)
        names << QStringLiteral("User%1").arg(i);
    for (int i = 0; i <= 9; ++i)
        names << QStringLiteral("Remote%1").arg(i);
    for (int i = 17; i <= 32; ++i)
        names << QStringLiteral("User%1").arg(i);
    for (const QString& n : names) {
        // Both captions start as the name itself and `defined` stays false, so the first complete
        // definition from the bus counts as a change even if its captions equal the defaults.
        sUserVarDef def;
        def.UserShortCaption = n;
        def.UserLongCaption = n;
        info.UserVarHash.insert(n, def);
    }
}

void N2kDeviceRegistry::configDeviceInfo(QList<sDispValue>& values, uint8_t n2kSrcAdd, const QString& canName)
{
    using namespace n2kregistry;
    MutexLock lock(canBusInfoMutex);
    sCanBusInfo& info = bus(canName);
    QMap<uint8_t, sDeviceInfo>::iterator existing = info.DeviceInfoMap.find(n2kSrcAdd);
    const bool existed = existing != info.DeviceInfoMap.end();
    // `previous` keeps the state from before the message, which is needed below to find the old
    // name, while `copy` takes the new values. The map is not touched until something is known to
    // have changed.
    const sDeviceInfo previous = existed ? existing.value() : sDeviceInfo();
    sDeviceInfo copy = previous;

    // Indexed by the field groups AC, PI and CI, whose values must therefore stay within 0 to 2.
    bool changed[3] = {false, false, false};
    for (const sDispValue& e : values) {
        if (!e.valid)
            continue;
        const DeviceField* f = findDecodedField(e.name);
        if (!f)
            continue;
        if (f->store(copy, e, groupDefined(copy, f->group)))
            changed[f->group] = true;
        // Done for a valid unique number even if its value is unchanged, and at most once per
        // address.
        if (e.name == QLatin1String("UniqueNumber") && !info.AddressClaimList.contains(n2kSrcAdd))
            info.AddressClaimList.append(n2kSrcAdd);
    }

    // One group is handled per call, the address claim first because it invalidates the other two.
    if (changed[AC]) {
        copy.bAddClaimDefined = true;
        // The ECU instance is the low three bits of the device instance and the function instance
        // the upper five: ECU 3 and function 2 give 3 + 8 * 2 = 19.
        copy.Instance = uint8_t(copy.IsoECUinstance + 8 * copy.IsoFunctionInstance);
        if (existed) {
            // A new NAME at the address: what the old device told is not true
            // of the new one.
            clearGroup(copy, PI);
            clearGroup(copy, CI);
            copy.bProductInfoDefined = false;
            copy.bConfigInfoDefined = false;
            if (previous.bAddClaimDefined && previous.bProductInfoDefined) {
                QHash<QString, uint8_t>::iterator n = info.Name2N2kAddMap.find(previous.deviceName());
                // The old name is dropped only if it still leads to this address; if the device
                // has already been seen elsewhere, its newer entry must survive.
                if (n != info.Name2N2kAddMap.end() && n.value() == n2kSrcAdd)
                    info.Name2N2kAddMap.erase(n);
            }
        }
    } else if (changed[PI]) {
        copy.bProductInfoDefined = true;
    } else if (changed[CI]) {
        copy.bConfigInfoDefined = true;
    } else {
        // A repeated message that changes nothing leaves here without restarting the countdown;
        // otherwise regular repeats could put off the write for ever.
        return;
    }

    info.DeviceInfoMap.insert(n2kSrcAdd, copy);

    if (copy.bAddClaimDefined && copy.bProductInfoDefined) {
        const QString name = copy.deviceName();
        QHash<QString, uint8_t>::const_iterator n = info.Name2N2kAddMap.constFind(name);
        if (n != info.Name2N2kAddMap.constEnd() && n.value() != n2kSrcAdd) {
            // The same device recognised at a new address: it moved.
            QMap<uint8_t, sDeviceInfo>::iterator old = info.DeviceInfoMap.find(n.value());
            // If a name known at 35 now appears at 40, record 35 is removed and the name leads to
            // 40. The name comparison protects record 35 when another device has taken that
            // address meanwhile.
            if (old != info.DeviceInfoMap.end() && old.value().deviceName() == name)
                info.DeviceInfoMap.erase(old);
        }
        info.Name2N2kAddMap.insert(name, n2kSrcAdd);
    }
    requestDeviceSave(info);
}

void N2kDeviceRegistry::configUserVar(QList<sDispValue>& values, const QString& canName)
{
    const sDispValue* type = firstValid(values, "DataType");
    if (!type)
        return;
    const QString key = type->valueStr;

    MutexLock lock(canBusInfoMutex);
    sCanBusInfo& info = bus(canName);
    // Works on a local copy, with an empty definition for an unknown key. The early returns for a
    // missing caption or decimals entry therefore leave the table as it was: a definition is taken
    // whole or not at all.
    sUserVarDef def = info.UserVarHash.value(key);
    bool changed = false;

    const sDispValue* shortCaption = firstValid(values, "UserShortCaption");
    if (!shortCaption)
        return;
    const QString shortText = n2kregistry::entryText(*shortCaption);
    if (shortText != def.UserShortCaption) {
        def.UserShortCaption = shortText;
        changed = true;
    }
    const sDispValue* longCaption = firstValid(values, "UserLongCaption");
    if (!longCaption)
        return;
    const QString longText = n2kregistry::entryText(*longCaption);
    if (longText != def.UserLongCaption) {
        def.UserLongCaption = longText;
        changed = true;
    }
    const sDispValue* decimals = firstValid(values, "Decimals");
    if (!decimals)
        return;
    const uint32_t d = n2kregistry::entryNumber(*decimals);
    if (d != def.Decimals) {
        def.Decimals = uint8_t(d);
        changed = true;
    }
    if (!def.defined) {
        def.defined = true;
        changed = true;
    }
    info.UserVarHash.insert(key, def);
    if (changed) {
        info.cmptRequestSaveUserVarJson = SAVE_DELAY_TICKS;
        info.bTimerSaveJSON = true;
    }
}

bool N2kDeviceRegistry::userVariableCaptions(const QString& fieldName, const QString& canName, QString* shortCaption,
                                             QString* longCaption)
{
    MutexLock lock(canBusInfoMutex);
    CanBusInfoMap::const_iterator it = m_canBusInfoMap.constFind(canName);
    if (it == m_canBusInfoMap.constEnd())
        return false;
    QHash<QString, sUserVarDef>::const_iterator v = it.value().UserVarHash.constFind(fieldName);
    if (v == it.value().UserVarHash.constEnd())
        return false;
    // Either output pointer may be null when the caller does not need that caption. On a false
    // return neither output is written.
    if (shortCaption)
        *shortCaption = v.value().UserShortCaption;
    if (longCaption)
        *longCaption = v.value().UserLongCaption;
    return true;
}

uint8_t N2kDeviceRegistry::getN2kAddByName(const QString& deviceName, const QString& canName)
{
    if (deviceName.isEmpty() || !isLookupBus(canName))
        return NO_ADDRESS;
    MutexLock lock(canBusInfoMutex);
    CanBusInfoMap::const_iterator it = m_canBusInfoMap.constFind(canName);
    if (it == m_canBusInfoMap.constEnd())
        return NO_ADDRESS;
    return it.value().Name2N2kAddMap.value(deviceName, NO_ADDRESS);
}

QString N2kDeviceRegistry::getNameByN2kAdd(uint8_t n2kAdd, const QString& canName)
{
    // 254 is the null address and 255 the global one, so neither can belong to a device.
    if (n2kAdd >= 254 || !isLookupBus(canName))
        return QString();
    MutexLock lock(canBusInfoMutex);
    CanBusInfoMap::const_iterator it = m_canBusInfoMap.constFind(canName);
    if (it == m_canBusInfoMap.constEnd())
        return QString();
    QMap<uint8_t, sDeviceInfo>::const_iterator d = it.value().DeviceInfoMap.constFind(n2kAdd);
    return d == it.value().DeviceInfoMap.constEnd() ? QString() : d.value().deviceName();
}

void N2kDeviceRegistry::configDataUserGroup(QList<sDispValue>& values, uint8_t n2kSrcAdd, const QString& canName)
{
    const sDispValue* type = firstValid(values, "SimnetDataType");
    if (!type)
        return;
    // A type that did not decode to text gets a key built from its number, such as "Unknow 7". The
    // spelling is part of the key, so changing it would separate new records from those stored
    // under the old text.
    const QString key = type->type == N2kType::String
                            ? type->valueStr
                            : QStringLiteral("Unknow ") + QString::number(n2kregistry::entryNumber(*type));
    MutexLock lock(canBusInfoMutex);
    sCanBusInfo& info = bus(canName);
    QHash<uint8_t, QString>::const_iterator from = info.N2kAdd2UniqueIDMap.constFind(n2kSrcAdd);
    // A sender whose unique ID is not known yet is ignored, since the record could not say whom it
    // came from.
    if (from == info.N2kAdd2UniqueIDMap.constEnd())
        return;
    // Starts from the stored record, so fields absent from this message keep their earlier values.
    sDataUserGroup rec = info.DataUserGroupMap.value(key);
    rec.FromUniqueID = from.value();
    if (const sDispValue* g = firstValid(values, "DataUserGroup"))
        rec.DataUserGroup = n2kregistry::entryText(*g);
    if (const sDispValue* a = firstValid(values, "DataSourceAddress")) {
        rec.DataSourceAddress = uint8_t(n2kregistry::entryNumber(*a));
        rec.SourceUniqueID = info.N2kAdd2UniqueIDMap.value(rec.DataSourceAddress);
    }
    if (const sDispValue* s = firstValid(values, "SourceChangeStamp"))
        rec.SourceChangeStamp = uint8_t(n2kregistry::entryNumber(*s));
    if (const sDispValue* i = firstValid(values, "SourceIdentifier"))
        rec.SourceIdentifier = i->type == N2kType::UnsignedLongLongInt ? i->value.ulli : n2kregistry::entryNumber(*i);
    info.DataUserGroupMap.insert(key, rec);
    info.cmptRequestSaveNavicoSourcesJson = SAVE_DELAY_TICKS;
}

void N2kDeviceRegistry::slot_Timer()
{
    std::vector<std::pair<PendingFile, const char*>> files;
    {
        MutexLock lock(canBusInfoMutex);
        for (CanBusInfoMap::iterator it = m_canBusInfoMap.begin(); it != m_canBusInfoMap.end(); ++it) {
            sCanBusInfo& info = it.value();
            if (!info.bTimerSaveJSON)
                continue;
            bool pending = false;
            if (info.cmptRequestSaveDevicesInformationJson != 0) {
                pending = true;
                // A counter set to 8 reaches 0 on the eighth tick, and that tick takes the text.
                if (--info.cmptRequestSaveDevicesInformationJson == 0)
                    files.emplace_back(devicesFile(it.key()), "saveDevicesInformationJson");
            }
            if (info.cmptRequestSaveUserVarJson != 0) {
                pending = true;
                if (--info.cmptRequestSaveUserVarJson == 0)
                    files.emplace_back(userVarFile(it.key()), "saveUserVarJson");
            }
            // Still true on the tick that brings a counter to 0; the next tick finds both counters
            // at 0 and clears it, after which the bus is skipped.
            info.bTimerSaveJSON = pending;
        }
    }
    for (const auto& f : files)
        writeFile(f.first, f.second);
}
