// mphost render as a person runs it: bad patches refused with the file and the place named and
// nothing written, output folders in any spelling, an earlier render replaced only when asked
// and nothing else ever removed, WAV files that read back as the probes, comparison with a
// folder and references of another shape named, budgets stated up front, memory flat in the
// render's length, plot names kept out of gnuplot's commands.
#include "files/file_names.h"
#include "files/wav_file.h"
#include "support/image_fixtures.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
// After windows.h, which it needs.
#include <psapi.h>
#else
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <sstream>
#include <string>

namespace fs = std::filesystem;

namespace {

struct Result {
    int status;
    std::string out, err;
    long peakKilobytes = 0; // the render's largest memory
};

#ifdef _WIN32
constexpr bool onWindows = true;
const char* const mphostFile = "mphost.exe";

// Runs a command line in cwd, its output into the files out and err.
Result run(std::string commandLine, const fs::path& cwd, const fs::path& out, const fs::path& err) {
    SECURITY_ATTRIBUTES inherited{sizeof inherited, nullptr, TRUE};
    auto create = [&](const fs::path& path) {
        return CreateFileW(path.wstring().c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherited,
                           CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    };
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = create(out);
    startup.hStdError = create(err);
    PROCESS_INFORMATION process{};
    // Wide, as a user's shell starts it: the command line may name files beyond ASCII.
    std::wstring wide = mphost::widen(commandLine);
    const bool started = CreateProcessW(nullptr, wide.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                        cwd.wstring().c_str(), &startup, &process);
    CloseHandle(startup.hStdOutput);
    CloseHandle(startup.hStdError);
    EXPECT_TRUE(started) << commandLine;
    if (!started) return {-1, "", ""};
    // Wine reads a process's memory from the running process, and once it has ended now and
    // then reads nothing: the peak is the largest of readings taken while it runs and after.
    SIZE_T peak = 0;
    auto readPeak = [&] {
        PROCESS_MEMORY_COUNTERS memory{};
        if (GetProcessMemoryInfo(process.hProcess, &memory, sizeof memory))
            peak = std::max(peak, memory.PeakPagefileUsage);
    };
    while (WaitForSingleObject(process.hProcess, 20) == WAIT_TIMEOUT)
        readPeak();
    readPeak();
    DWORD status = 0;
    GetExitCodeProcess(process.hProcess, &status);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return {int(status), "", "", long(peak / 1024)};
}

// Whether gnuplot is where mphost looks for it.
bool gnuplotInstalled() {
    char found[MAX_PATH];
    return SearchPathA(nullptr, "gnuplot.exe", nullptr, MAX_PATH, found, nullptr) > 0;
}

// gnuplot's stand-in (fixtures/fake_gnuplot.cpp) first on the PATH of the renders started
// while it lives, failing where asked; nothing where not wanted.
class FakeGnuplot {
public:
    FakeGnuplot(bool wanted, bool fails) {
        if (!wanted) return;
        char path[32768];
        const DWORD length = GetEnvironmentVariableA("PATH", path, sizeof path);
        was = std::string(path, length < sizeof path ? length : 0);
        const std::string mine = fs::absolute("fake_gnuplot").string() + ";" + was;
        SetEnvironmentVariableA("PATH", mine.c_str());
        SetEnvironmentVariableA("FAKE_GNUPLOT_FAILS", fails ? "1" : nullptr);
        active = true;
    }
    ~FakeGnuplot() {
        if (!active) return;
        SetEnvironmentVariableA("PATH", was.c_str());
        SetEnvironmentVariableA("FAKE_GNUPLOT_FAILS", nullptr);
    }
    FakeGnuplot(const FakeGnuplot&) = delete;
    FakeGnuplot& operator=(const FakeGnuplot&) = delete;

private:
    std::string was;
    bool active = false;
};
#else
constexpr bool onWindows = false;
const char* const mphostFile = "mphost";
#endif

std::string readFile(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// Text as written on Windows, "\r\n" ending its lines, read as "\n".
std::string lines(std::string text) {
    for (size_t at; (at = text.find("\r\n")) != std::string::npos;)
        text.erase(at, 1);
    return text;
}

// Whether the file system here takes symbolic links (Wine's does not).
bool symlinksHere(const fs::path& folder) {
    std::error_code error;
    fs::create_directory_symlink(folder, folder / "symlink_probe", error);
    fs::remove(folder / "symlink_probe");
    return !error;
}

// A folder of its own for each test, under the build folder.
class MphostRenderTest : public ::testing::Test {
protected:
    void SetUp() override {
        folder = fs::absolute("render_test") /
                 ::testing::UnitTest::GetInstance()->current_test_info()->name();
        fs::remove_all(folder);
        fs::create_directories(folder);
    }

    fs::path write(const std::string& name, const std::string& text) {
        std::ofstream(folder / fs::u8path(name), std::ios::binary) << text;
        return folder / fs::u8path(name);
    }

    // Runs mphost render with the arguments, from the build folder or from cwd, after the
    // shell commands in setting (none on Windows, which has no such shell).
    Result render(const std::string& arguments, const fs::path& cwd = fs::current_path(),
                  const std::string& setting = "") {
        const fs::path out = folder / "stdout.txt", err = folder / "stderr.txt";
        const std::string command = quoted(fs::absolute(mphostFile)) + " render " + arguments;
#ifdef _WIN32
        EXPECT_EQ(setting, "");
        Result r = run(command, cwd, out, err);
#else
        const int raw = std::system(("cd " + quoted(cwd) + " && " + setting + command + " >" +
                                     quoted(out) + " 2>" + quoted(err))
                                        .c_str());
        Result r{WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, "", ""};
#endif
        r.out = lines(readFile(out));
        r.err = lines(readFile(err));
        fs::remove(out);
        fs::remove(err);
        return r;
    }

    std::string quoted(const fs::path& path) {
        const char* quote = onWindows ? "\"" : "'";
        return quote + path.u8string() + quote;
    }

    fs::path folder;
};

// A good patch of two Gatespans on a trigger train, into which the cases write their faults.
std::string gatespans(const std::string& sampleRate = "44100", const std::string& extra = "") {
    return R"({ "sampleRate": )" + sampleRate + R"(, "blockLength": 64, "duration": "50ms",
  "modules": {
    "a": { "library": "Gatespan", "id": "XLQ_Gatespan", "values": { "Time 1": 0.1 } },
    "b": { "library": "Gatespan", "id": "XLQ_Gatespan" } },
  "sources": { "t": { "type": "triggers", "period": "10ms", "count": 4 } },
  "connections": [ { "from": "t", "to": "a.Trigger" } ],
  "probes": { "a": "a.Gate", "b": "b.Gate" } )" +
           extra + "}";
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
    const size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

TEST_F(MphostRenderTest, BadPatchesNameTheFileAndThePlaceAndWriteNothing) {
    const std::string good = gatespans();
    struct Case {
        const char* name;
        std::string patch;
        std::string place, what;
    };
    const Case cases[] = {
        {"unknown library",
         replaced(good, R"("library": "Gatespan", "id": "XLQ_Gatespan" })",
                  R"("library": "Nolib", "id": "XLQ_Gatespan" })"),
         "/modules/b/library", "no module library \"Nolib\""},
        {"unknown module id", replaced(good, R"("id": "XLQ_Gatespan" })", R"("id": "XLQ_Gate" })"),
         "/modules/b/id", "no module id \"XLQ_Gate\""},
        {"unknown pin in values", replaced(good, "\"Time 1\"", "\"Time 9\""),
         "/modules/a/values/Time 9", "no pin \"Time 9\""},
        {"unknown pin in a connection", replaced(good, "a.Trigger", "a.Trigga"),
         "/connections/0/to", "no pin \"Trigga\""},
        {"unknown module in a probe", replaced(good, "\"b.Gate\"", "\"c.Gate\""), "/probes/b",
         "no module \"c\""},
        {"output to output",
         replaced(good, R"({ "from": "t", "to": "a.Trigger" })",
                  R"({ "from": "a.Gate", "to": "b.Gate" })"),
         "/connections/0", "\"b.Gate\" is an output"},
        {"from an input",
         replaced(good, R"({ "from": "t", "to": "a.Trigger" })",
                  R"({ "from": "a.Time 2", "to": "b.Trigger" })"),
         "/connections/0/from", "\"a.Time 2\" is an input"},
        {"cycle",
         replaced(
             good, R"({ "from": "t", "to": "a.Trigger" })",
             R"({ "from": "a.Gate", "to": "b.Trigger" }, { "from": "b.Gate", "to": "a.Trigger" })"),
         "/connections", "cycle through a, b"},
        {"value of the wrong type", replaced(good, "\"Time 1\": 0.1", "\"Time 1\": \"fast\""),
         "/modules/a/values/Time 1", "takes a number"},
        {"zero sample rate", gatespans("0"), "/sampleRate", "above 0"},
        {"negative sample rate", gatespans("-44100"), "/sampleRate", "above 0"},
        {"zero block length", replaced(good, "\"blockLength\": 64", "\"blockLength\": 0"),
         "/blockLength", "from 1 to 65536"},
        {"negative block length", replaced(good, "\"blockLength\": 64", "\"blockLength\": -64"),
         "/blockLength", "from 1 to 65536"},
        {"zero duration", replaced(good, "\"50ms\"", "0"), "/duration", "longer than 0"},
        {"negative duration", replaced(good, "\"50ms\"", "\"-50ms\""), "/duration", "a time is"},
        {"missing WAV file",
         replaced(good, R"("sources": {)",
                  R"("sources": { "w": { "type": "wav", "file": "gone.wav" },)"),
         "/sources/w/file", "gone.wav"},
        {"syntax error", replaced(good, "\"modules\": {", "\"modules\": {,"), "line 2, column",
         "syntax error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path patch = write("bad.json", c.patch);
        const Result r = render(quoted(patch) + " -o " + quoted(folder / "out"));
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_EQ(r.err.rfind(patch.string() + ": " + c.place, 0), 0u) << r.err;
        EXPECT_NE(r.err.find(c.what), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(folder / "out"));
        EXPECT_FALSE(fs::exists(folder / "out.partial"));
    }
}

// Connections between kinds that do not fit, and sources where only constants fit.
TEST_F(MphostRenderTest, ConnectionsOfKindsThatDoNotFitAreRefused) {
    struct Case {
        const char* name;
        std::string modules, connection, what;
    };
    const Case cases[] = {
        {"int output to audio input",
         R"("b": { "library": "Bivox", "id": "XLQ_Bivox" }, "a": { "library": "Gatespan", "id": "XLQ_Gatespan" })",
         R"({ "from": "b.Code Out", "to": "a.Trigger" })",
         "the int output \"b.Code Out\" cannot feed the audio input \"a.Trigger\""},
        {"audio output to int input",
         R"("b": { "library": "Bivox", "id": "XLQ_Bivox" }, "a": { "library": "Gatespan", "id": "XLQ_Gatespan" })",
         R"({ "from": "a.Gate", "to": "b.Hold Step" })", "cannot feed the int input"},
        {"streaming source to a control input",
         R"("h": { "library": "Hushgate", "id": "KVD Hushgate" })",
         R"({ "from": "sine", "to": "h.VoiceActive" })", "takes only constants and steps"},
        {"ramp to a bool input", R"("h": { "library": "Hushgate", "id": "KVD Hushgate" })",
         R"({ "from": "ramp", "to": "h.legacyMode" })", "takes only constants and steps"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path patch = write("bad.json", R"({ "sampleRate": 44100, "blockLength": 64,
          "duration": 100, "modules": { )" + c.modules +
                                                     R"( },
          "sources": { "sine": { "type": "sine", "frequency": 100 },
                       "ramp": { "type": "ramps", "points": [[0, 0], [50, 1]] } },
          "connections": [ )" + c.connection + " ] }");
        const Result r = render(quoted(patch) + " -o " + quoted(folder / "out"));
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err.rfind(patch.string() + ": /connections/0: ", 0), 0u) << r.err;
        EXPECT_NE(r.err.find(c.what), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(folder / "out"));
    }
}

// Every file and folder under a folder, with the digests of the files' contents and the
// targets of the links.
std::map<std::string, std::string> snapshot(const fs::path& root) {
    std::map<std::string, std::string> entries;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root)) {
        const std::string name = fs::relative(entry.path(), root).string();
        if (entry.is_symlink())
            entries[name] = "link to " + fs::read_symlink(entry.path()).string();
        else if (entry.is_directory())
            entries[name] = "folder";
        else
            entries[name] = mphost::hexDigest(mphost::textDigest(readFile(entry.path())));
    }
    return entries;
}

// The names in a folder other than the ones given, each followed by a space.
std::string leftOver(const fs::path& parent, const std::vector<std::string>& own) {
    std::string names;
    for (const fs::directory_entry& entry : fs::directory_iterator(parent)) {
        const std::string name = entry.path().filename().string();
        if (std::find(own.begin(), own.end(), name) == own.end()) names += name + " ";
    }
    return names;
}

const std::vector<std::string> renderFiles = {"a.wav", "b.wav", "table.txt", "digests.txt",
                                              "manifest.txt"};

// Each spelling of a folder renders into it when it is new, and replaces that render with
// --overwrite, leaving nothing beside it.
TEST_F(MphostRenderTest, EverySpellingOfAFolderWorks) {
    struct Case {
        const char* name;
        const char* cwd;      // under the case's folder, created
        const char* existing; // a folder created before the first render, or ""
        const char* link;     // a link to it, or ""
        std::string spelling; // "$" stands for the case's folder, absolute
        const char* real;     // where the render lands
    };
    const Case cases[] = {
        {"absolute", "", "", "", "$/out", "out"},
        {"absolute with a trailing slash", "", "", "", "$/out/", "out"},
        {"relative", "", "", "", "out", "out"},
        {"relative with a trailing slash", "", "", "", "out/", "out"},
        {"relative, up and down", "work", "", "", "../out", "out"},
        {"through a folder that is not there", "", "", "", "out/none/..", "out"},
        {"a new folder in a new folder", "", "", "", "new/out/", "new/out"},
        {"the working folder", "out", "out", "", ".", "out"},
        {"the working folder with a slash", "out", "out", "", "./", "out"},
        {"an empty folder", "", "out", "", "out", "out"},
        {"a link to a folder", "", "real", "link", "link", "real"},
        {"a link to a folder with a trailing slash", "", "real", "link", "$/link/", "real"},
        {"a link to a folder, as .", "link", "real", "link", ".", "real"},
    };
    const bool links = symlinksHere(folder);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (*c.link && !links) {
            std::cout << c.name << ": skipped, no symbolic links here\n";
            continue;
        }
        const fs::path base = folder / "case";
        fs::remove_all(base);
        if (*c.existing) fs::create_directories(base / c.existing);
        if (*c.link) fs::create_directory_symlink(base / c.existing, base / c.link);
        fs::create_directories(base / c.cwd);
        std::string spelling = c.spelling;
        if (spelling[0] == '$') spelling = base.string() + spelling.substr(1);
        const fs::path patch = write("good.json", gatespans());
        const fs::path real = base / c.real;
        for (const char* overwrite : {"", " --overwrite"}) {
            SCOPED_TRACE(overwrite);
            const Result r = render(quoted(patch) + " --no-plot -o " + quoted(spelling) + overwrite,
                                    base / c.cwd);
            ASSERT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(leftOver(real, renderFiles), "");
            // Beside it: the case's own folders only, no partial or earlier render.
            EXPECT_EQ(leftOver(real.parent_path(), {real.filename().string(), "work", "link"}), "");
        }
        EXPECT_TRUE(!*c.link || fs::is_symlink(base / c.link));
    }
}

// A folder holding anything the render did not write is refused before any rendering, with
// --overwrite too, naming what is in the way; nothing in it changes.
TEST_F(MphostRenderTest, AFolderHoldingOtherFilesIsRefused) {
    const fs::path patch = write("good.json", gatespans());
    struct Case {
        const char* name;
        const char* cwd;
        std::string spelling;
        std::function<void(const fs::path&)> prepare; // given the case's folder
        std::string says;
        bool link = false; // prepare makes a symbolic link
    };
    auto earlierRender = [&](const fs::path& base) {
        ASSERT_EQ(render(quoted(patch) + " --no-plot -o " + quoted(base / "out")).status, 0);
    };
    auto put = [](const fs::path& path) { std::ofstream(path) << "keep me"; };
    const Case cases[] = {
        {"a folder of the user's", "", "out",
         [&](const fs::path& base) {
             fs::create_directory(base / "out");
             put(base / "out" / "mine.txt");
         },
         "out: holds \"mine.txt\", which no render wrote"},
        {"the working folder with other files", "out", ".",
         [&](const fs::path& base) {
             fs::create_directory(base / "out");
             put(base / "out" / "mine.txt");
             put(base / "out" / "patch.json");
         },
         ".: holds \"mine.txt\", \"patch.json\", which no render wrote"},
        {"a foreign file inside an earlier render", "", "out/",
         [&](const fs::path& base) {
             earlierRender(base);
             put(base / "out" / "notes.txt");
         },
         "out/: holds \"notes.txt\""},
        {"a folder in an earlier render, named as one of its files", "", "out",
         [&](const fs::path& base) {
             earlierRender(base);
             fs::remove(base / "out" / "a.wav");
             fs::create_directory(base / "out" / "a.wav");
             put(base / "out" / "a.wav" / "mine.txt");
         },
         "out: holds \"a.wav\""},
        {"a manifest of another kind", "", "out",
         [&](const fs::path& base) {
             fs::create_directory(base / "out");
             std::ofstream(base / "out" / "manifest.txt") << "mine.txt\n";
             put(base / "out" / "mine.txt");
         },
         "out: holds \"manifest.txt\", \"mine.txt\""},
        {"a file", "", "out", [&](const fs::path& base) { put(base / "out"); },
         "out: is not a folder"},
        {"a link to a file", "", "out",
         [&](const fs::path& base) {
             put(base / "mine.txt");
             fs::create_symlink(base / "mine.txt", base / "out");
         },
         "out: is not a folder", true},
        {"a link to nothing", "", "out",
         [&](const fs::path& base) { fs::create_symlink(base / "gone", base / "out"); },
         "out: is not a folder", true},
    };
    const bool links = symlinksHere(folder);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.link && !links) {
            std::cout << c.name << ": skipped, no symbolic links here\n";
            continue;
        }
        const fs::path base = folder / "case";
        fs::remove_all(base);
        fs::create_directories(base);
        c.prepare(base);
        const auto before = snapshot(base);
        const Result r =
            render(quoted(patch) + " --no-plot --overwrite -o " + quoted(c.spelling), base / c.cwd);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err.rfind(c.says, 0), 0u) << r.err;
        EXPECT_EQ(snapshot(base), before);
    }
}

TEST_F(MphostRenderTest, AnEarlierRenderIsReplacedOnlyWhenAsked) {
    const fs::path out = folder / "out";
    ASSERT_EQ(
        render(quoted(write("good.json", gatespans())) + " --no-plot -o " + quoted(out)).status, 0);
    const auto before = snapshot(out);
    const fs::path other =
        write("other.json", replaced(gatespans(), R"("b": "b.Gate")", R"("c": "b.Gate")"));
    const Result refused = render(quoted(other) + " --no-plot -o " + quoted(out));
    EXPECT_EQ(refused.status, 2);
    EXPECT_EQ(refused.err, out.string() + ": holds an earlier render; --overwrite replaces it\n");
    EXPECT_EQ(snapshot(out), before);

    // A manifest naming files outside its folder removes nothing there.
    write("victim.txt", "keep me");
    std::ofstream(out / "manifest.txt", std::ios::app) << "../victim.txt\n..\n/\n";
    const Result replacedFolder =
        render(quoted(other) + " --no-plot --overwrite -o " + quoted(out));
    EXPECT_EQ(replacedFolder.status, 0) << replacedFolder.err;
    EXPECT_FALSE(fs::exists(out / "b.wav"));
    EXPECT_TRUE(fs::exists(out / "c.wav"));
    EXPECT_TRUE(fs::exists(out / "table.txt"));
    EXPECT_EQ(readFile(folder / "victim.txt"), "keep me");
    EXPECT_EQ(leftOver(folder, {"out", "good.json", "other.json", "victim.txt"}), "");
}

// A render that fails at its start, midway or at its end leaves the earlier render as it was
// and no partial folder.
TEST_F(MphostRenderTest, AFailedRenderLeavesTheOldOutput) {
    const fs::path out = folder / "out";
    ASSERT_EQ(
        render(quoted(write("good.json", gatespans())) + " --no-plot -o " + quoted(out)).status, 0);
    struct Case {
        const char* name;
        std::string patch, options, setting, says;
        bool gnuplotFails = false; // on Windows by gnuplot's stand-in, not by the setting
    };
    const Case cases[] = {
        {"a probe's file name too long for the file system",
         replaced(gatespans(), R"("b": "b.Gate")", "\"" + std::string(300, 'n') + "\": \"b.Gate\""),
         " --no-plot", "", "cannot write"},
        // 50 kB at most per file: a second's probe stops part-way through.
        {"a write failing midway", replaced(gatespans(), "\"50ms\"", "\"1s\""), " --no-plot",
         "trap '' XFSZ; ulimit -f 100; ", "a.wav: cannot write"},
        {"gnuplot failing", gatespans(), "",
         "PATH=" + quoted(folder / "broken_gnuplot") + ":\"$PATH\" ", "gnuplot failed: broken",
         true},
    };
    fs::create_directory(folder / "broken_gnuplot");
    write("broken_gnuplot/gnuplot", "#!/bin/sh\necho broken >&2\nexit 3\n");
    fs::permissions(folder / "broken_gnuplot" / "gnuplot", fs::perms::owner_all);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (onWindows && !c.setting.empty() && !c.gnuplotFails) {
            std::cout << c.name << ": skipped, Windows has no shell to set it up\n";
            continue;
        }
#ifdef _WIN32
        const FakeGnuplot fake(c.gnuplotFails, true);
#endif
        const fs::path patch = write("failing.json", c.patch);
        const auto before = snapshot(folder);
        const Result r = render(quoted(patch) + c.options + " --overwrite -o " + quoted(out),
                                fs::current_path(), onWindows ? "" : c.setting);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_EQ(snapshot(folder), before);
    }
}

// Without gnuplot the render goes on without its plot, saying so.
TEST_F(MphostRenderTest, WithoutGnuplotThereIsNoPlot) {
#ifdef _WIN32
    if (gnuplotInstalled()) GTEST_SKIP() << "gnuplot is installed here";
#endif
    const fs::path out = folder / "out";
    const Result r = render(quoted(write("good.json", gatespans())) + " -o " + quoted(out),
                            fs::current_path(), onWindows ? "" : "PATH=/nonexistent ");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "no plot: gnuplot not found\n");
    EXPECT_EQ(leftOver(out, renderFiles), "");
}

// A library of the other platform under a module's name is one error naming the file, the
// platform it is for and the mphost that loads it.
TEST_F(MphostRenderTest, ALibraryOfTheOtherPlatformIsNamedAsSuch) {
    fs::create_directory(folder / "plugins");
    const fs::path library = folder / "plugins" / (onWindows ? "Gatespan.dll" : "Gatespan.so");
    mptest::writeBytes(library.string(),
                       onWindows ? mptest::elfLibrary(62, true) : mptest::peLibrary(0x14C, false));
    const fs::path patch = write("good.json", gatespans());
    const Result r = render(quoted(patch) + " --no-plot --plugins " + quoted(folder / "plugins") +
                            " -o " + quoted(folder / "out"));
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(
        r.err.rfind(patch.string() + ": /modules/a/library: no module library \"Gatespan\"", 0), 0u)
        << r.err;
    const std::string windows = sizeof(void*) == 8 ? "64-bit Windows" : "32-bit Windows";
    EXPECT_NE(r.err.find(onWindows ? ": a Linux x86-64 library; this mphost (" + windows +
                                         ") loads " + windows + " libraries; use the Linux mphost"
                                   : ": a 32-bit Windows library; this mphost (Linux x86-64) loads "
                                     "Linux x86-64 libraries; use mphost.exe"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_FALSE(fs::exists(folder / "out"));
}

// What our reader reads from the WAV files has the digests the render printed.
// Names are UTF-8 in a patch and on the command line, and the files are named so on every
// platform: the patch's own, a WAV source's, the output folder's and each probe's.
TEST_F(MphostRenderTest, NamesBeyondAsciiAreTheFilesNames) {
    const fs::path sound = folder / fs::u8path("\xC3\x9F.wav"); // ß
    fs::copy_file(MP_SOURCE_DIR "/tests/support/sound/pcm16_stereo.wav", sound);
    const std::string probes = R"("\u00e9": "a.Gate", "\ud83c\udfb9": "b.Gate", "\u65e5": "s")";
    const std::string patch =
        replaced(replaced(gatespans(), R"("a": "a.Gate", "b": "b.Gate")", probes), R"("t": {)",
                 R"("s": { "type": "wav", "file": "\u00df.wav" }, "t": {)");
    const fs::path patchFile = write("\xC3\xBCn\xC3\xAF.json", patch); // ünï.json
    const fs::path out = folder / fs::u8path("\xC3\xB6-out");          // ö-out
    const Result r = render(quoted(patchFile) + " --no-plot -o " + quoted(out));
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char* probe : {"\xC3\xA9", "\xF0\x9F\x8E\xB9", "\xE6\x97\xA5"}) // é, 🎹, 日
        EXPECT_TRUE(fs::exists(out / fs::u8path(std::string(probe) + ".wav"))) << probe;
    EXPECT_NE(readFile(out / "digests.txt").find("\xC3\xBCn\xC3\xAF/\xC3\xA9 "), std::string::npos);
    // The manifest knows the files by the same names: --overwrite replaces the render...
    const Result again = render(quoted(patchFile) + " --no-plot --overwrite -o " + quoted(out));
    EXPECT_EQ(again.status, 0) << again.err;
    // ...and a file no render wrote is named and kept.
    write("\xC3\xB6-out/\xC3\xA4.txt", "mine");
    const Result refused = render(quoted(patchFile) + " --no-plot --overwrite -o " + quoted(out));
    EXPECT_EQ(refused.status, 2);
    EXPECT_NE(refused.err.find("holds \"\xC3\xA4.txt\""), std::string::npos) << refused.err;
    EXPECT_EQ(readFile(out / fs::u8path("\xC3\xA4.txt")), "mine");
}

TEST_F(MphostRenderTest, WavFilesReadBackAsTheProbes) {
    const fs::path patch = write("good.json", gatespans());
    const Result r = render(quoted(patch) + " --no-plot -o " + quoted(folder / "out"));
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string digests = readFile(folder / "out" / "digests.txt");
    for (const char* probe : {"a", "b"}) {
        const std::vector<float> samples =
            mphost::readWav((folder / "out" / (std::string(probe) + ".wav")).string(), 0);
        EXPECT_EQ(samples.size(), 2205u);
        const std::string line = std::string("good/") + probe + " " +
                                 mphost::hexDigest(mphost::sampleDigest(samples)) + "\n";
        EXPECT_NE(digests.find(line), std::string::npos) << digests;
    }
}

TEST_F(MphostRenderTest, CompareFindsTheFirstDifference) {
    const fs::path reference = folder / "reference";
    ASSERT_EQ(render(quoted(write("good.json", gatespans())) + " --no-plot -o " + quoted(reference))
                  .status,
              0);
    // Time 1 at 0.2 instead of 0.1 makes the gate of "a" longer: 10^(0.8-3) s + 2 ms against
    // 10^(0.4-3) s + 2 ms, so it first differs at sample 44100 * 0.0045119 = 198.
    const std::string longer = replaced(gatespans(), "\"Time 1\": 0.1", "\"Time 1\": 0.2");
    struct Case {
        const char* name;
        std::string patch, options;
        int status;
        std::string says;
    };
    const Case cases[] = {
        {"the same", gatespans(), "", 0, "probe a: same"},
        {"a longer gate", longer, "", 1, "probe a: differs from sample 198 ("},
        {"within a tolerance of 1", longer, " --tolerance 1", 0, "probe a: same"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path out = folder / "out";
        const Result r = render(quoted(write("good.json", c.patch)) + " --no-plot --overwrite -o " +
                                quoted(out) + " --compare " + quoted(reference) + c.options);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("probe b: same"), std::string::npos) << r.out;
        EXPECT_EQ(fs::exists(out / "a.diff.wav"), c.status == 1);
        if (c.status == 1) {
            const auto difference = mphost::readWav((out / "a.diff.wav").string(), 0);
            ASSERT_EQ(difference.size(), 2205u);
            EXPECT_EQ(difference[197], 0.0f);
            EXPECT_EQ(difference[198], 1.0f);
        }
    }
}

// A reference of another sample rate, length or channel count is named as such.
TEST_F(MphostRenderTest, CompareNamesAReferenceOfAnotherShape) {
    const fs::path patch = write("good.json", gatespans());
    const fs::path rate = folder / "rate", length = folder / "length", stereo = folder / "stereo";
    ASSERT_EQ(
        render(quoted(write("rate.json", gatespans("48000"))) + " --no-plot -o " + quoted(rate))
            .status,
        0);
    ASSERT_EQ(render(quoted(write("length.json", replaced(gatespans(), "\"50ms\"", "\"60ms\""))) +
                     " --no-plot -o " + quoted(length))
                  .status,
              0);
    fs::create_directory(stereo);
    for (const char* probe : {"a", "b"})
        fs::copy_file(MP_SOURCE_DIR "/tests/support/sound/pcm16_stereo.wav",
                      stereo / (std::string(probe) + ".wav"));
    struct Case {
        fs::path reference;
        std::string says;
    };
    const Case cases[] = {
        {rate, "probe a: reference is 48000 Hz, this render 44100 Hz\n"},
        {length, "probe a: differs from sample 2205 (50 ms) on; largest difference 0; reference is "
                 "2646 samples long, this render 2205; differences in a.diff.wav\n"},
        {stereo, "probe a: reference has 2 channels, this render 1\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reference.filename().string());
        const fs::path out = folder / "out";
        const Result r = render(quoted(patch) + " --no-plot --overwrite -o " + quoted(out) +
                                " --compare " + quoted(c.reference));
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
        EXPECT_EQ(fs::exists(out / "a.diff.wav"), c.reference == length);
    }
}

// Memory stays flat as a render grows: poly16 for a minute takes no more than for two seconds
// (natively; the sanitizers keep memory of their own): the largest resident set natively, the
// largest private memory on Windows, where 32 bits of address space end a render that grows.
// The long run renders an hour.
TEST_F(MphostRenderTest, MemoryStaysFlatAsTheRenderGrows) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizers' own memory hides the render's";
#endif
    const std::string poly16 = readFile(MP_SOURCE_DIR "/scenarios/poly16.json");
    const char* seconds = std::getenv("MPHOST_RENDER_SECONDS");
    auto peakKilobytes = [&](const std::string& duration) {
        const fs::path patch = write("poly16.json", replaced(poly16, "\"duration\": \"3s\"",
                                                             "\"duration\": \"" + duration + "\""));
        const std::string out = (folder / ("out" + duration)).string();
#ifdef _WIN32
        const Result r = render(quoted(patch) + " -o " + quoted(out));
        EXPECT_EQ(r.status, 0) << r.err;
        return r.peakKilobytes;
#else
        const pid_t child = fork();
        if (child == 0) {
            std::freopen("/dev/null", "w", stdout);
            execl("./mphost", "mphost", "render", patch.c_str(), "-o", out.c_str(),
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        int status = 0;
        rusage usage{};
        wait4(child, &status, 0, &usage);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        return usage.ru_maxrss;
#endif
    };
    // The probes' files themselves take disk: four probes of 32-bit samples at 44.1 kHz.
    const double longSeconds = seconds ? std::atof(seconds) : 60.0;
    const double needed = longSeconds * 44100 * 4 * 4 * 1.1;
    const double available = double(fs::space(folder).available);
    if (available < needed)
        GTEST_SKIP() << "the render's files need " << needed / 1e9 << " GB of disk, "
                     << available / 1e9 << " GB are free";
    const long short_ = peakKilobytes("2s");
    const long long_ = peakKilobytes(seconds ? std::string(seconds) + "s" : "60s");
    EXPECT_LT(long_, 100 * 1024);
    EXPECT_LT(long_ - short_, 4 * 1024) << short_ << " kB for 2 s, " << long_ << " kB for more";
}

// The plot's reduced copy has a budget, known before the render: a few hundred probes of 4000
// rows each.
TEST_F(MphostRenderTest, APlotBeyondItsBudgetIsRefusedUpFront) {
    std::string probes;
    for (int k = 0; k < 400; ++k)
        probes += "\"p" + std::to_string(k) + "\": \"a.Gate\", ";
    const fs::path patch =
        write("many.json", replaced(replaced(gatespans(), "\"50ms\"", "\"1s\""), R"("probes": { )",
                                    R"("probes": { )" + probes));
    const Result r = render(quoted(patch) + " -o " + quoted(folder / "out"));
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, patch.string() +
                         ": /probes: a plot of 402 probes and 2 instances takes 11 MiB, more "
                         "than the 8 MiB a plot may take (--no-plot draws none)\n");
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(fs::exists(folder / "out"));
}

// Probe names reach gnuplot only as data: a name holding gnuplot's quotes, command
// substitution and a command separator is drawn as it stands, and nothing runs.
// On a Windows without gnuplot its stand-in shows the plot drawn and its files cleared away.
TEST_F(MphostRenderTest, PlotNamesStayData) {
#ifdef _WIN32
    const FakeGnuplot fake(!gnuplotInstalled(), false);
#endif
    const std::string hostile = "it's `touch pwned`; set output 'x.png'";
    const fs::path patch = write(
        "plot.json", replaced(gatespans(), R"("b": "b.Gate")", "\"" + hostile + "\": \"b.Gate\""));
    const Result r = render(quoted(patch) + " -o " + quoted(folder / "out"));
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string png = readFile(folder / "out" / "plot.png");
    EXPECT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n");
    EXPECT_FALSE(fs::exists(folder / "out" / "pwned"));
    EXPECT_FALSE(fs::exists(folder / "out" / "x.png"));
    EXPECT_FALSE(fs::exists(folder / "out" / "plot.gp"));
    EXPECT_TRUE(fs::exists(folder / "out" / (hostile + ".wav")));
}

// The example of the patch format's documentation is a patch that renders.
TEST_F(MphostRenderTest, TheDocumentedExampleRenders) {
    const std::string readme = readFile(MP_SOURCE_DIR "/scenarios/README.md");
    const size_t start = readme.find("```json\n");
    ASSERT_NE(start, std::string::npos);
    const size_t end = readme.find("```", start + 8);
    const fs::path patch = write("example.json", readme.substr(start + 8, end - start - 8));
    const Result r = render(quoted(patch) + " --no-plot -o " + quoted(folder / "out"));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(mphost::readWav((folder / "out" / "sound.wav").string(), 0).size(), 48000u);
}

} // namespace
