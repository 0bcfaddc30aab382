#pragma once
// What the unit has learnt about each NMEA 2000 bus ("can0", "can1"): one
// record per source address from the address claim (60928), product
// information (126996) and configuration information (126998); device name ->
// current address, so nodes can follow a device that moves; and the captions
// of the user variables (130833). The codec feeds it while decoding; changes
// are written to per-bus JSON files two seconds after the last one, by a
// 250 ms timer on the Qt main thread.
//
// Files are built from a copy taken under the registry mutex and written
// after it is released, so no bus thread ever waits for the disk.

#include "N2kXmlCodec.h"

#include <QHash>
#include <QList>
#include <QMap>
#include <QObject>
#include <QString>

#include <cstdint>
#include <mutex>
#include <pthread.h>
#include <string>

class QTimer;
namespace Json {
class Value;
}

struct sDeviceInfo {
    uint32_t UniqueNumber = 0;
    QString ManufacturerCode;
    uint8_t IsoECUinstance = 0;
    uint8_t IsoFunctionInstance = 0;
    QString DeviceFunction;
    QString DeviceClass;
    uint8_t SystemInstance = 0;
    QString IndustryGroup;
    uint16_t DatabaseVersion = 0;
    uint16_t ProductCode = 0;
    QString ModelID;
    QString SoftwareVersion;
    QString ModelVersion;
    QString ModelSerial;
    QString CertificationLevel;
    uint32_t LoadEquivalency = 0;
    QString InstallationDescription1;
    QString InstallationDescription2;
    QString ManufacturerInformation;
    uint8_t Instance = 0;
    bool bAddClaimDefined = false;
    bool bProductInfoDefined = false;
    bool bConfigInfoDefined = false;

    // The text by which configuration files and nodes name the device.
    QString deviceName() const;
};

struct sUserVarDef {
    QString UserShortCaption;
    QString UserLongCaption;
    uint8_t Decimals = 0;
    bool defined = false;
};

struct sDataUserGroup {
    QString FromUniqueID;
    QString DataUserGroup;
    uint8_t DataSourceAddress = 0;
    uint8_t SourceChangeStamp = 0;
    uint64_t SourceIdentifier = 0;
    QString SourceUniqueID;
};

struct sCanBusInfo {
    QHash<QString, sUserVarDef> UserVarHash;
    QMap<uint8_t, sDeviceInfo> DeviceInfoMap;
    QList<uint8_t> AddressClaimList;
    QHash<QString, uint8_t> Name2N2kAddMap;
    QHash<uint8_t, QString> N2kAdd2UniqueIDMap;
    QMap<QString, sDataUserGroup> DataUserGroupMap;
    bool bConnected = false;
    uint8_t cmptRequestSaveUserVarJson = 0;
    uint8_t cmptRequestSaveDevicesInformationJson = 0;
    uint8_t cmptRequestSaveNavicoSourcesJson = 0;
    bool bTimerSaveJSON = false;
    uint8_t handle = 0;
};

typedef QMap<QString, sCanBusInfo> CanBusInfoMap;

class N2kDeviceRegistry : public QObject, public N2kCodecRegistry
{
    Q_OBJECT
public:
    // Ticks of the save timer between the last change and the file write.
    static constexpr uint8_t SAVE_DELAY_TICKS = 8;
    static constexpr int TIMER_PERIOD_MS = 250;
    static constexpr uint8_t NO_ADDRESS = 254;

    // `directory`: where the per-bus folders ".can0", ".can1" go.
    explicit N2kDeviceRegistry(const std::string& directory);
    ~N2kDeviceRegistry() override;

    // N2kCodecRegistry
    void configDeviceInfo(QList<sDispValue>& values, uint8_t n2kSrcAdd, const QString& canName) override;
    void configUserVar(QList<sDispValue>& values, const QString& canName) override;
    bool userVariableCaptions(const QString& fieldName, const QString& canName, QString* shortCaption,
                              QString* longCaption) override;
    void setConnectState(uint8_t handle, const QString& canName, bool bConnected) override;
    uint8_t getN2kAddByName(const QString& deviceName, const QString& canName) override;
    QString getNameByN2kAdd(uint8_t n2kAdd, const QString& canName) override;

    void configDataUserGroup(QList<sDispValue>& values, uint8_t n2kSrcAdd, const QString& canName);

    // Writers: false (and a log line) when the file could not be replaced;
    // the old file then stays as it was.
    bool saveDevicesInformationJson(const QString& canName);
    bool saveUserVarJson(const QString& canName);
    bool saveNavicoSourcesJson(const QString& canName);

    // Loaders: true when the file could not be used, false once loaded.
    bool readDevicesInformationJson(const QString& canName);
    bool readUserVarJson(const QString& canName);
    bool readNavicoSourcesJson(const QString& canName);
    void initDevicesInformation(const QString& canName);

    // The address a device file's member name stands for: decimal digits,
    // 0 to 253; false for anything else.
    static bool addressFromMemberName(const std::string& key, uint8_t& address);

    // The folder of one bus's files.
    std::string busDirectory(const QString& canName) const;

    // A copy of one bus's record (an empty one when the bus is unknown), for
    // whoever needs a consistent view.
    sCanBusInfo busInfo(const QString& canName);

public slots:
    void slot_Timer();

private:
    // A whole file's text taken under the mutex, written after it.
    struct PendingFile {
        std::string path;
        std::string text;
        uint64_t generation = 0;
        std::string failure; // the log text when it cannot be written
    };

    void initUserVar(const QString& canName);
    sCanBusInfo& bus(const QString& canName);
    // Called with the mutex held.
    PendingFile pendingFile(const QString& canName, const char* fileName, const Json::Value& root,
                            const std::string& failure);
    PendingFile devicesFile(const QString& canName);
    PendingFile userVarFile(const QString& canName);
    PendingFile navicoSourcesFile(const QString& canName);
    bool writeFile(const PendingFile& file, const char* operation);
    void requestDeviceSave(sCanBusInfo& info);

    std::string m_directory;
    QTimer* timer = nullptr;
    CanBusInfoMap m_canBusInfoMap;
    pthread_mutex_t canBusInfoMutex;
    // Writes of one file never overtake each other: a copy older than the
    // last one written is dropped.
    std::mutex m_writeMutex;
    uint64_t m_generation = 0;
    QHash<QString, uint64_t> m_writtenGeneration;
};
