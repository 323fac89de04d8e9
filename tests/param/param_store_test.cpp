// Parameter store: defaults per build, get/set, refusals, recovery from the
// backup, atomic writes, and writers in two processes.
#include <gtest/gtest.h>
#include <log4cplus/appender.h>
#include <log4cplus/logger.h>
#include <log4cplus/spi/loggingevent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "param/json_transfer.h"
#include "support/log_capture.h"
#include "support/test_guard.h"
#include "param_fixture.h"

using namespace qz::test;

namespace {

// Keeps the nanoseconds, for same_time. A missing file gives time zero, since st starts zeroed and
// the result of stat is not checked.
timespec mtime_of(const std::string& path) {
    struct stat st {};
    stat(path.c_str(), &st);
    return st.st_mtim;
}

// Both parts must match, because two writes can fall within the same second.
bool same_time(const timespec& a, const timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Sets the access and modification times to a fixed moment far in the past. A later write then
// changes the time however coarse the file system's clock is, so tests can detect a write without
// sleeping.
void age(const std::string& path) {
    struct timespec t[2] = {{1000000000, 0}, {1000000000, 0}};
    utimensat(AT_FDCWD, path.c_str(), t, 0);
}

// Returns just the nine permission bits, so the result compares directly with 0600. A missing file
// gives 0.
unsigned mode_of(const std::string& path) {
    struct stat st {};
    stat(path.c_str(), &st);
    return st.st_mode & 0777;
}

// Starts from the stored record and changes one field, so a set with the result leaves the rest of
// the group as it was.
qz_param_wireless_net_t wireless(int channel) {
    auto w = get_group<qz_param_wireless_net_t>(EM_WIRELESS_WORK_PARAM_INFO);
    w.nWifiChannel = channel;
    return w;
}

// A device file with the Wi-Fi channel changed, as another unit state.
std::string device_text(int channel) {
    // Built from the defaults and not from the store, so the text doesn't depend on what earlier
    // steps have set.
    qz_param_deviceinfos_t rec;
    qz_device_param_defaults(&rec);
    rec.wireless_network_param.nWifiChannel = channel;
    qz_device_param_table t(&rec);
    // The callback can't capture, as it is passed together with a separate context argument that
    // is null here. It reaches the buffer because that is static. Each call overwrites the buffer,
    // but callers get their own copy, so device_text(149) and device_text(60) can be held side by
    // side.
    static std::string out;
    qz_struct_transfer_to_json(
        t.root(), [](const char* s, int n, const char*) { return out.assign(s, n), 0; }, nullptr);
    return out;
}


}  // namespace

class Store : public ParamTest {};

TEST_F(Store, FreshRootGetsBuildDefaultsAsGoldenFiles) {
    EXPECT_EQ(root.read(QZ_DEVICE_PARAM_FILE), golden(kRole, "devParam.json"));
    EXPECT_EQ(root.read(QZ_FACTORY_PARAM_FILE), golden(kRole, "factoryParam.json"));
    EXPECT_FALSE(exists(devBak()));  // no backup until the first change
    EXPECT_FALSE(exists(facBak()));
    EXPECT_EQ(mode_of(devMain()), 0600u);
    EXPECT_EQ(mode_of(facMain()), 0600u);

    // The files were compared as text above; these checks read the same defaults through the typed
    // records, including the static address that differs between the two builds.
    auto av = get_group<qz_param_avcodec_info_t>(EM_AVCODEC_INFO);
    EXPECT_EQ(av.astVideoParam[1].nBitRate, 3000);
    EXPECT_EQ(av.stAudioParam.emSampleRate, EM_PARAM_SAMPLE_RATE_44100);
    auto user = get_group<qz_param_userinfo_t>(EM_USER_PARAM_INFO);
    EXPECT_STREQ(user.szPassword, QZ_PARAM_DEF_USER_PASSWORD);
    auto rel = get_group<qz_param_connected_relation_t>(EM_CONNECT_RELATION_PARAM_INFO);
    EXPECT_EQ(rel.nMaxConnectCount, QZ_PARAM_CONNECT_PEERS);
    auto w = get_group<qz_param_wireless_net_t>(EM_WIRELESS_WORK_PARAM_INFO);
#ifdef QZ_BUILD_TX
    EXPECT_STREQ(w.stuStaticIp.strIpAddr, "192.168.218.10");
#else
    EXPECT_STREQ(w.stuStaticIp.strIpAddr, "192.168.218.20");
#endif
}

TEST_F(Store, SetWritesMainThenBackupOfEachFile) {
    auto ssid = get_group<qz_param_ssidinfo_t>(EM_SSID_PARAM_INFO);
    snprintf(ssid.szSSID, sizeof(ssid.szSSID), "studio-7");
    ASSERT_EQ(qz_param_set(EM_SSID_PARAM_INFO, &ssid, sizeof(ssid)), 0);
    auto back = get_group<qz_param_ssidinfo_t>(EM_SSID_PARAM_INFO);
    // Compares the whole record, so the bytes after the end of the name must come back unchanged
    // too, not just the text.
    EXPECT_EQ(memcmp(&back, &ssid, sizeof(ssid)), 0);
    EXPECT_NE(root.read(QZ_FACTORY_PARAM_FILE).find("\"ssid\":\"studio-7\""), std::string::npos);
    // The backup is a byte for byte copy of the main file after a successful set, not the state
    // before it.
    EXPECT_EQ(root.read(QZ_FACTORY_PARAM_BAK_FILE), root.read(QZ_FACTORY_PARAM_FILE));
    EXPECT_EQ(mode_of(facBak()), 0600u);
    EXPECT_FALSE(exists(devBak()));  // the other file is untouched

    auto ver = get_group<qz_param_versioninfo_t>(EM_VERSION_PARAM_INFO);
    snprintf(ver.szAppVersion, sizeof(ver.szAppVersion), "v2.3.4.5");
    ASSERT_EQ(qz_param_set(EM_VERSION_PARAM_INFO, &ver, sizeof(ver)), 0);
    EXPECT_EQ(root.read(QZ_DEVICE_PARAM_BAK_FILE), root.read(QZ_DEVICE_PARAM_FILE));
    // Without the reload, the next check could be met by the copy in memory and would prove
    // nothing about the file.
    ASSERT_EQ(qz_param_reload(EM_DEVICE_FILE_PARAM), 0);
    EXPECT_STREQ(get_group<qz_param_versioninfo_t>(EM_VERSION_PARAM_INFO).szAppVersion, "v2.3.4.5");
}

// Two kinds of refusal are covered. A wrong length or an unknown group returns 0 and is dropped
// silently, so only the record and the file times reveal it. A null pointer or a zero length
// returns -1.
TEST_F(Store, RefusedCallsChangeNothing) {
    // Ageing both files first makes even a rewrite with the same contents visible as a changed
    // time.
    age(devMain());
    age(facMain());
    const timespec devT = mtime_of(devMain()), facT = mtime_of(facMain());
    char big[512] = {};
#ifdef QZ_BUILD_TX
    const QZ_U32 otherRelation = 96;  // the receiver's record
#else
    const QZ_U32 otherRelation = 180;  // the transmitter's record
#endif
    // The snapshot is taken before the calls, since the first row aims at this group with the
    // length of the other build's record.
    auto relBefore = get_group<qz_param_connected_relation_t>(EM_CONNECT_RELATION_PARAM_INFO);
    memset(big, 0x33, sizeof(big));
    struct {
        int group;
        QZ_U32 len;
    } rows[] = {
        {EM_CONNECT_RELATION_PARAM_INFO, otherRelation},
        {EM_AVCODEC_INFO, sizeof(qz_param_avcodec_info_t) + 1},
        {EM_CHANNEL_PARAM_INFO, sizeof(qz_param_chnlinfo_t) - 4},
        {QZ_PARAM_GROUP_COUNT, 4},
        {-1, 4},
    };
    // The group is held as an int and cast here, so the table can carry values outside the enum,
    // such as -1 and the group count itself.
    for (auto& r : rows) {
        EXPECT_EQ(qz_param_set(static_cast<QZ_PARAM_CMDTYPE_T>(r.group), big, r.len), 0) << r.group;
    }
    auto relAfter = get_group<qz_param_connected_relation_t>(EM_CONNECT_RELATION_PARAM_INFO);
    EXPECT_EQ(memcmp(&relBefore, &relAfter, sizeof(relAfter)), 0);
    EXPECT_TRUE(same_time(mtime_of(devMain()), devT));
    EXPECT_TRUE(same_time(mtime_of(facMain()), facT));

    // A get is stricter than a set about the group: an unknown one returns -1, where the set above
    // returned 0.
    int len = 0;
    EXPECT_EQ(qz_param_set(EM_AVCODEC_INFO, nullptr, 4), -1);
    EXPECT_EQ(qz_param_set(EM_AVCODEC_INFO, big, 0), -1);
    EXPECT_EQ(qz_param_get(static_cast<QZ_PARAM_CMDTYPE_T>(QZ_PARAM_GROUP_COUNT), big, &len), -1);
    EXPECT_EQ(qz_param_get(EM_AVCODEC_INFO, nullptr, &len), -1);
    EXPECT_EQ(qz_param_get(EM_AVCODEC_INFO, big, nullptr), -1);
}

TEST_F(Store, IdenticalBytesWriteNothing) {
    // The first set creates the backup and puts channel 149 in both files. The repeat below then
    // has nothing to change, and both files exist to be aged.
    auto w = wireless(149);
    ASSERT_EQ(qz_param_set(EM_WIRELESS_WORK_PARAM_INFO, &w, sizeof(w)), 0);
    age(devMain());
    age(devBak());
    const timespec mainT = mtime_of(devMain()), bakT = mtime_of(devBak());
    ASSERT_EQ(qz_param_set(EM_WIRELESS_WORK_PARAM_INFO, &w, sizeof(w)), 0);
    EXPECT_TRUE(same_time(mtime_of(devMain()), mainT));
    EXPECT_TRUE(same_time(mtime_of(devBak()), bakT));
    // The counter-check: one changed field must move both times, which shows that the equal times
    // above were not just a blind spot of the method.
    w.nWifiChannel = 157;
    ASSERT_EQ(qz_param_set(EM_WIRELESS_WORK_PARAM_INFO, &w, sizeof(w)), 0);
    EXPECT_FALSE(same_time(mtime_of(devMain()), mainT));
    EXPECT_FALSE(same_time(mtime_of(devBak()), bakT));
}

// The file is changed behind the store's back to tell the calls apart. Init leaves the loaded
// channel at 36, while reload picks up 52 from disk. For an unknown file type init returns 0 and
// reload returns -1.
TEST_F(Store, InitIsIdempotentReloadRereads) {
    root.write(QZ_DEVICE_PARAM_FILE, device_text(52));
    EXPECT_EQ(qz_param_init(EM_DEVICE_FILE_PARAM), 0);  // already: keeps its copy
    EXPECT_EQ(get_group<qz_param_wireless_net_t>(EM_WIRELESS_WORK_PARAM_INFO).nWifiChannel, 36);
    EXPECT_EQ(qz_param_init(static_cast<QZ_PARAM_FILETYPE_T>(7)), 0);
    EXPECT_EQ(qz_param_reload(static_cast<QZ_PARAM_FILETYPE_T>(7)), -1);
    ASSERT_EQ(qz_param_reload(EM_DEVICE_FILE_PARAM), 0);
    EXPECT_EQ(get_group<qz_param_wireless_net_t>(EM_WIRELESS_WORK_PARAM_INFO).nWifiChannel, 52);
}

// What a start finds on disk -> what it loads and what it leaves on disk.
TEST_F(Store, StartRecoversFromBackup) {
    // The three valid texts differ in channel (149, 60 and the default 36), so the loaded channel
    // tells which source was used.
    const std::string good = device_text(149), older = device_text(60);
    // Cut off in the middle of a key, as an interrupted write would leave it.
    const std::string bad = "{\n  \"avcodec_type\":\"avcodec_info\",\n  \"avcodec_par";
    const std::string defaults = golden(kRole, "devParam.json");
    // The rule the rows spell out: a readable main file wins, else a readable backup is loaded and
    // restored over main. With neither, defaults are loaded, but they are written only where main
    // is missing. A damaged main stays on disk as found, and the backup is not altered in any row.
    struct Row {
        const char* name;
        const std::string* main;  // nullptr: missing
        const std::string* bak;
        int channel;              // loaded
        const std::string* mainAfter;
        // nullptr here means that no backup may exist after the load.
        const std::string* bakAfter;
    } rows[] = {
        {"good main wins over backup", &good, &older, 149, &good, &older},
        {"corrupt main, good backup", &bad, &good, 149, &good, &good},
        {"missing main, good backup", nullptr, &good, 149, &good, &good},
        {"both missing", nullptr, nullptr, 36, &defaults, nullptr},
        {"corrupt main, no backup", &bad, nullptr, 36, &bad, nullptr},
        {"corrupt main, corrupt backup", &bad, &bad, 36, &bad, &bad},
        {"missing main, corrupt backup", nullptr, &bad, 36, &defaults, &bad},
    };
    for (const Row& r : rows) {
        // The rows share one root, so both files are removed first; otherwise a row with a missing
        // file would find the one left by the row before.
        unlink(devMain().c_str());
        unlink(devBak().c_str());
        if (r.main) root.write(QZ_DEVICE_PARAM_FILE, *r.main);
        if (r.bak) root.write(QZ_DEVICE_PARAM_BAK_FILE, *r.bak);
        ASSERT_EQ(qz_param_reload(EM_DEVICE_FILE_PARAM), 0);
        EXPECT_EQ(get_group<qz_param_wireless_net_t>(EM_WIRELESS_WORK_PARAM_INFO).nWifiChannel, r.channel) << r.name;
        EXPECT_EQ(root.read(QZ_DEVICE_PARAM_FILE), *r.mainAfter) << r.name;
        if (r.bakAfter) {
            EXPECT_EQ(root.read(QZ_DEVICE_PARAM_BAK_FILE), *r.bakAfter) << r.name;
        } else {
            EXPECT_FALSE(exists(devBak())) << r.name;
        }
    }
}

TEST_F(Store, SetOverDamagedMainKeepsTheBackupsGroups) {
    // Another program's last complete write survives only in the backup.
    root.write(QZ_DEVICE_PARAM_BAK_FILE, device_text(60));
    // Now three states disagree: the store's memory still has channel 36, the backup has 60, and
    // main is cut short.
    root.write(QZ_DEVICE_PARAM_FILE, "{\"wireless_network_param\":{\"wifi_chan");
    auto d = get_group<qz_param_debug_info_t>(EM_DEBUG_PARAM_INFO);
    d.nLostFrameMode = 2;
    // The set has to build on what is on disk and not on its own memory. Main can't be read, so
    // the backup's groups become the base and the debug group is put on top.
    ASSERT_EQ(qz_param_set(EM_DEBUG_PARAM_INFO, &d, sizeof(d)), 0);
    ASSERT_EQ(qz_param_reload(EM_DEVICE_FILE_PARAM), 0);
    // 36 here would mean that the stale copy in memory had overwritten the other program's
    // channel.
    EXPECT_EQ(get_group<qz_param_wireless_net_t>(EM_WIRELESS_WORK_PARAM_INFO).nWifiChannel, 60);
    EXPECT_EQ(get_group<qz_param_debug_info_t>(EM_DEBUG_PARAM_INFO).nLostFrameMode, 2);
    EXPECT_EQ(root.read(QZ_DEVICE_PARAM_BAK_FILE), root.read(QZ_DEVICE_PARAM_FILE));
}

TEST_F(Store, FactoryBackupLivesInOpt) {
    auto user = get_group<qz_param_userinfo_t>(EM_USER_PARAM_INFO);
    user.nLanguage = 2;
    ASSERT_EQ(qz_param_set(EM_USER_PARAM_INFO, &user, sizeof(user)), 0);
    // The path is spelled out instead of using the macro, so moving the backup elsewhere fails
    // this test.
    ASSERT_TRUE(exists(root.at("/opt/factoryParam_bak.json")));
    root.write(QZ_FACTORY_PARAM_FILE, "not json");
    ASSERT_EQ(qz_param_reload(EM_FACTORY_FILE_PARAM), 0);
    EXPECT_EQ(get_group<qz_param_userinfo_t>(EM_USER_PARAM_INFO).nLanguage, 2);
    // Recovery also repairs main: the damaged text is replaced by the backup's exact bytes.
    EXPECT_EQ(root.read(QZ_FACTORY_PARAM_FILE), root.read("/opt/factoryParam_bak.json"));
}

TEST_F(Store, CrashWhileWritingLeavesReadableFiles) {
    // A stale temporary file from an earlier crash does not matter.
    root.write(std::string(QZ_DEVICE_PARAM_FILE) + ".tmp", "{\"avcodec_par");
    ASSERT_EQ(qz_param_reload(EM_DEVICE_FILE_PARAM), 0);
    EXPECT_EQ(get_group<qz_param_wireless_net_t>(EM_WIRELESS_WORK_PARAM_INFO).nWifiChannel, 36);

    // A writer killed at arbitrary points: main and backup always read whole.
    for (int round = 0; round < 8; ++round) {
        // Taken before the fork, because getpid in the child would return the child's own pid.
        const pid_t test = getpid();
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // It writes until it is killed: by the test, or with it.
            qz::test::die_with_test(test);
            for (int i = 0;; ++i) {
                // The channel alternates, 157 for even i and 149 for odd i, because a set with
                // identical bytes writes nothing and the kill would then have no write to
                // interrupt.
                auto w = wireless(i % 2 ? 149 : 157);
                qz_param_set(EM_WIRELESS_WORK_PARAM_INFO, &w, sizeof(w));
            }
        }
        // The delay grows from 3000 to 20500 microseconds over the eight rounds, so the kill lands
        // at different points of the write cycle.
        usleep(static_cast<useconds_t>(3000 + round * 2500));
        kill(pid, SIGKILL);
        int st = 0;
        // Once the child is reaped no writer is left, so the files can't change while they are
        // being read.
        waitpid(pid, &st, 0);
        for (const char* f : {QZ_DEVICE_PARAM_FILE, QZ_DEVICE_PARAM_BAK_FILE}) {
            if (!exists(root.at(f))) continue;  // killed before the first backup
            qz_param_deviceinfos_t rec;
            // Each file is parsed into a fresh record, so the result depends on that file alone
            // and not on the store in this process.
            qz_device_param_defaults(&rec);
            qz_device_param_table t(&rec);
            EXPECT_EQ(qz_json_file_transfer_to_struct(f, t.root()), 0) << f << " round " << round;
        }
    }
}

// Each child changes one group of the same file, starting from the same loaded copy. If a set
// wrote out that copy without taking in the other child's changes, it would put the other group
// back to an old value and the final numbers would be wrong.
TEST_F(Store, TwoProcessesSetDifferentGroups) {
    // Both children load the file before either writes, as two programs do.
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    const int kRounds = 15;
    pid_t kids[2];
    for (int k = 0; k < 2; ++k) {
        kids[k] = fork();
        ASSERT_GE(kids[k], 0);
        if (kids[k] == 0) {
            // A read sees end of file only when every copy of the write end is closed. A child
            // that kept its own copy would wait forever.
            close(go[1]);
            char c;
            // End of file returns 0. A byte or an error means the gate did not work, and exit code
            // 3 makes the parent's check fail.
            if (read(go[0], &c, 1) != 0) _exit(3);
            for (int i = 1; i <= kRounds; ++i) {
                if (k == 0) {
                    auto av = get_group<qz_param_avcodec_info_t>(EM_AVCODEC_INFO);
                    av.astVideoParam[0].nBitRate = 10000 + i;
                    qz_param_set(EM_AVCODEC_INFO, &av, sizeof(av));
                } else {
                    auto w = wireless(100 + i);
                    qz_param_set(EM_WIRELESS_WORK_PARAM_INFO, &w, sizeof(w));
                }
            }
            // Leaves at once, so the child neither goes on with the rest of the test nor runs the
            // exit handlers inherited from the parent.
            _exit(0);
        }
    }
    close(go[0]);
    close(go[1]);  // releases both children at once
    for (pid_t p : kids) {
        int st = 0;
        ASSERT_EQ(waitpid(p, &st, 0), p);
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    }
    // The parent's copy was loaded before the children wrote, so it must be read again. The last
    // rounds leave a bit rate of 10015 and channel 115.
    ASSERT_EQ(qz_param_reload(EM_DEVICE_FILE_PARAM), 0);
    EXPECT_EQ(get_group<qz_param_avcodec_info_t>(EM_AVCODEC_INFO).astVideoParam[0].nBitRate, 10000 + kRounds);
    EXPECT_EQ(get_group<qz_param_wireless_net_t>(EM_WIRELESS_WORK_PARAM_INFO).nWifiChannel, 100 + kRounds);
    EXPECT_EQ(root.read(QZ_DEVICE_PARAM_BAK_FILE), root.read(QZ_DEVICE_PARAM_FILE));
}

TEST_F(Store, SerialNumberAndDeviceId) {
    // Longer than the field on purpose: of the 40 digits 31 are kept, which leaves room for the
    // terminator.
    const std::string longText(40, '9');
    ASSERT_EQ(qz_param_set_sn(reinterpret_cast<const QZ_U8*>(longText.c_str()), 40), 0);
    auto d = get_group<qz_param_factory_info_t>(EM_FACTORY_DEV_PARAM_INFO);
    EXPECT_EQ(std::string(d.szSn), std::string(31, '9'));
    // A shorter number replaces the whole field; the length may exceed the text.
    ASSERT_EQ(qz_param_set_sn(reinterpret_cast<const QZ_U8*>("SN42"), 32), 0);
    d = get_group<qz_param_factory_info_t>(EM_FACTORY_DEV_PARAM_INFO);
    EXPECT_STREQ(d.szSn, "SN42");
    // The rest of the field must be zero, or digits of the longer number before it would remain
    // behind the new text.
    for (size_t i = 4; i < sizeof(d.szSn); ++i) EXPECT_EQ(d.szSn[i], 0) << i;
    QZ_U8 sn[8];
    // A marker fill: asking for 3 bytes yields "SN4" with no terminator added, and the fourth byte
    // must still be 0x7F.
    memset(sn, 0x7F, sizeof(sn));
    ASSERT_EQ(qz_param_get_sn(sn, 3), 0);
    EXPECT_EQ(memcmp(sn, "SN4\x7F", 4), 0);

    // Here the length is shorter than the text, so just the first 6 of the 16 characters are
    // stored.
    ASSERT_EQ(qz_param_set_devid(reinterpret_cast<const QZ_U8*>("AABBCCDDEEFF0011"), 6), 0);
    EXPECT_STREQ(get_group<qz_param_factory_info_t>(EM_FACTORY_DEV_PARAM_INFO).szDevId, "AABBCC");
    EXPECT_NE(root.read(QZ_FACTORY_PARAM_FILE).find("\"dev_id\":\"AABBCC\""), std::string::npos);

    EXPECT_EQ(qz_param_set_sn(nullptr, 4), -1);
    EXPECT_EQ(qz_param_get_sn(nullptr, 4), -1);
    EXPECT_EQ(qz_param_set_devid(nullptr, 4), -1);
}

TEST_F(Store, PasswordsNeverReachTheLog) {
    // Declared outside the block so the text outlives the capture, which ends before the checks
    // run.
    std::string logged;
    {
        qz::test::LogCapture cap("", true);

        auto user = get_group<qz_param_userinfo_t>(EM_USER_PARAM_INFO);
        snprintf(user.szPassword, sizeof(user.szPassword), "Secret-5150");
        qz_param_set(EM_USER_PARAM_INFO, &user, sizeof(user));
        auto ssid = get_group<qz_param_ssidinfo_t>(EM_SSID_PARAM_INFO);
        snprintf(ssid.szPassword, sizeof(ssid.szPassword), "Wpa-Key-8086");
        qz_param_set(EM_SSID_PARAM_INFO, &ssid, sizeof(ssid));
        // Broken JSON makes the reload fall back to the backup, which by now holds both new
        // passwords.
        root.write(QZ_FACTORY_PARAM_FILE, "{\"user_param\":");
        qz_param_reload(EM_FACTORY_FILE_PARAM);  // failure paths log too

        logged = cap.text();
    }
    // Without this check an empty capture would pass all the searches below.
    EXPECT_NE(logged.find("factoryParam"), std::string::npos);  // the capture works
    EXPECT_EQ(logged.find("Secret-5150"), std::string::npos);
    EXPECT_EQ(logged.find("Wpa-Key-8086"), std::string::npos);
    EXPECT_EQ(logged.find(QZ_PARAM_DEF_USER_PASSWORD), std::string::npos);
    // The owner-only mode must survive both the sets and the recovery that rewrote main.
    EXPECT_EQ(mode_of(facMain()), 0600u);
    EXPECT_EQ(mode_of(facBak()), 0600u);
}
