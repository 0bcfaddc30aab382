// The empty "_dummy" extension module under Debian's python3.

#include "corvane_test_paths.h"
#include "../common/support/TestSupport.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sstream>

using testsupport::commandOutput;
using testsupport::shellQuote;
using testsupport::TempDir;

namespace {

// The macro has to be a string literal, since it is joined to "/lib/python" at compile time.
const std::string LIB_PYTHON = CORVANE_BINARY_DIR "/lib/python";

// The module file in `dir`, named with the interpreter's extension suffix.
std::string moduleIn(const std::string& dir)
{
    // end='' keeps a newline out of the printed suffix, which is appended to the path as it
    // stands.
    std::string suffix = commandOutput(
        "/usr/bin/python3 -c \"import sysconfig; print(sysconfig.get_config_var('EXT_SUFFIX'), end='')\"");
    return dir + "/_dummy" + suffix;
}

// What a script prints with `dir` first on the module path.
std::string python(const std::string& dir, const std::string& script)
{
    // The path is quoted twice: the inner shellQuote makes it a Python string, the outer one makes
    // the whole script a single shell word. With 2>&1 a traceback lands in the compared text, so a
    // failed import shows its cause.
    return commandOutput("/usr/bin/python3 -c " + shellQuote("import sys\nsys.path.insert(0, " + shellQuote(dir) + ")\n" + script) +
                         " 2>&1");
}

const char* const IMPORT_CHECK = "import _dummy\n"
                                 "import importlib\n"
                                 "import _dummy as again\n"
                                 "print(again is _dummy, importlib.import_module('_dummy') is _dummy)\n"
                                 "print(sorted(vars(_dummy)))\n"
                                 "print(_dummy.__name__, _dummy.__doc__)\n";

} // namespace

TEST(DummyModule, ImportsAsTheSameEmptyModule)
{
    EXPECT_EQ(python(LIB_PYTHON, IMPORT_CHECK),
              "True True\n"
              "['__doc__', '__file__', '__loader__', '__name__', '__package__', '__spec__']\n"
              "_dummy None\n");
}

TEST(DummyModule, ExportsOnlyItsEntryPoint)
{
    // An nm line is an address, a type letter and a name; cutting after the first space leaves "T
    // PyInit__dummy", so the check does not depend on the address.
    std::istringstream symbols(commandOutput("nm -D --defined-only " + shellQuote(moduleIn(LIB_PYTHON))));
    std::vector<std::string> defined;
    for (std::string line; std::getline(symbols, line);)
        defined.push_back(line.substr(line.find(' ') + 1));
    EXPECT_EQ(defined, std::vector<std::string>{"T PyInit__dummy"});
}

TEST(DummyModule, InstallsWhereTheProgramsInterpreterLooks)
{
    TempDir root;
    // The component limits the install to this module, and the prefix sends it into the temporary
    // directory.
    std::string cmd = std::string(CORVANE_CMAKE_COMMAND) + " --install " + shellQuote(CORVANE_BINARY_DIR) +
                      " --prefix " + shellQuote(root.path()) + " --component python_dummy 2>&1";
    int status = 0;
    std::string log = commandOutput(cmd, &status);
    ASSERT_EQ(status, 0) << log;
    const std::string installed = moduleIn(root.path() + "/lib/python");
    EXPECT_EQ(access(installed.c_str(), R_OK), 0) << log;
    // Printing __file__ proves that the installed copy was imported and not the one in the build
    // tree.
    EXPECT_EQ(python(root.path() + "/lib/python", "import _dummy\nprint(_dummy.__file__)\n"), installed + "\n");
}
