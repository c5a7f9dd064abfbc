// The module cache: how kernels are fingerprinted, which names may be
// stored, hits and misses by key, and inserts that readers never see half
// done, also while other inserts and lookups run.
#include "service/module_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "scratch_dir.h"
#include "util/md5_hex.h"

namespace keldra::service {
namespace {

using testing::ScratchDir;

std::string md5Of(const std::string& text) {
    // md5Hex takes an int length, hence the cast.
    return md5Hex(text.data(), static_cast<int>(text.size()));
}

// The fingerprint is the MD5 of the last line of the /proc/version text, without its LF. With 4095
// 'a' bytes then "tail", only "tail" is hashed, because the line is read in pieces and only the
// last piece counts. A trailing empty line, or an empty file, hashes "".
TEST(KernelFingerprint, LastLineWithoutItsLineEnd) {
    const std::string line = "Linux version 6.1.0-18-amd64 (debian-kernel@lists.debian.org) #1 SMP";
    const std::string longLine = std::string(4095, 'a') + "tail";
    struct Case {
        const char* name;
        std::string procVersion;
        std::string hashed;  // the text whose MD5 is the fingerprint
    };
    const Case cases[] = {
        {"the usual one-line file", line + "\n", line},
        {"no line end", line, line},
        {"the last of several lines", "first\n" + line + "\n", line},
        {"a line longer than the read buffer counts by its last piece", longLine + "\n", "tail"},
        {"a trailing empty line is the last line", line + "\n\n", ""},
        {"an empty file", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(kernelFingerprint(c.procVersion), md5Of(c.hashed));
    }
    // isFingerprint accepts what kernelFingerprint produces.
    EXPECT_TRUE(isFingerprint(kernelFingerprint(line)));
}

// isValidKey accepts module types 3 and 4 and beta 0 or 1. It refuses a kernel md5 that is
// uppercase, one character short, or path text.
TEST(ModuleCache, KeysAndNames) {
    const std::string md5 = md5Of("kernel");
    EXPECT_TRUE(isValidKey({md5, 3, 0}));
    EXPECT_TRUE(isValidKey({md5, 4, 1}));
    const CacheKey invalid[] = {
        {md5, 5, 0},
        {md5, 3, 2},
        {"../../../../etc/passwd/aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", 3, 0},
        {std::string(32, 'A'), 3, 0},
        {md5.substr(1), 3, 0},
    };
    for (const CacheKey& key : invalid) {
        SCOPED_TRACE(key.kernelMd5);
        EXPECT_FALSE(isValidKey(key));
    }

    // Accepted names may hold blanks and inner or trailing dots. Names are refused when empty,
    // beginning with '.', holding '/', holding control bytes (CR, LF, tab, DEL), or 256 bytes
    // long.
    for (const char* good : {"backupdriver.ko", "lumo-6.1.ko", "x", "a b.ko", "a..b", "ko."}) {
        EXPECT_TRUE(isModuleFileName(good)) << good;
    }
    for (const char* bad : {"", ".", "..", ".hidden.ko", "..ko", "../evil.ko", "a/b.ko",
                            "a\r\nX: y", "tab\t.ko", "del\x7f.ko"}) {
        EXPECT_FALSE(isModuleFileName(bad)) << bad;
    }
    EXPECT_FALSE(isModuleFileName(std::string(256, 'a')));
}

class ModuleCacheTest : public ::testing::Test {
protected:
    ScratchDir dir_;
    // cache_ is declared after dir_, so dir_ already exists when the cache path is built from it.
    ModuleCache cache_{dir_ / "cache"};
    const CacheKey key_{md5Of("Linux version 6.1.0"), 3, 0};
};

TEST_F(ModuleCacheTest, MissThenHitForItsOwnKeyOnly) {
    // A miss is not an error: there is no module and error stays empty.
    EXPECT_FALSE(cache_.find(key_).module.has_value());
    EXPECT_EQ(cache_.find(key_).error, "");

    // The length 14 is given explicitly so the embedded \x00 and \x01 are kept; a plain const
    // char* constructor would stop at the NUL.
    const std::string module("module bytes\x00\x01", 14);
    std::string source = dir_.write("build/driver.ko", module);
    CacheInsert inserted = cache_.insert(key_, "backupdriver.ko", source);
    ASSERT_TRUE(inserted.ok) << inserted.error;
    // The slot layout is cache/<kernel md5>/<module type>-<beta>, with the module stored under its
    // own name inside it.
    EXPECT_EQ(inserted.slot, dir_ / "cache/" + key_.kernelMd5 + "/3-0");
    EXPECT_EQ(inserted.path, inserted.slot + "/backupdriver.ko");

    CacheLookup hit = cache_.find(key_);
    ASSERT_TRUE(hit.module.has_value()) << hit.error;
    EXPECT_EQ(hit.module->name, "backupdriver.ko");
    EXPECT_EQ(hit.module->size, 14u);
    // find hands back an open descriptor, and the bytes read through it must be the inserted
    // module byte for byte.
    EXPECT_EQ(testing::readAll(hit.module->fd.get()), module);

    // Module type and beta are part of the key; the kernel fingerprint too.
    for (const CacheKey& other : {CacheKey{key_.kernelMd5, 4, 0}, CacheKey{key_.kernelMd5, 3, 1},
                                  CacheKey{md5Of("another kernel"), 3, 0}}) {
        EXPECT_FALSE(cache_.find(other).module.has_value());
    }
}

// Inserting the same name again replaces the content. Inserting a different name leaves only the
// new module in the slot.
TEST_F(ModuleCacheTest, InsertReplacesTheSlotsModule) {
    std::string first = dir_.write("first.ko", "first");
    std::string second = dir_.write("second.ko", "second");
    ASSERT_TRUE(cache_.insert(key_, "old.ko", first).ok);
    ASSERT_TRUE(cache_.insert(key_, "old.ko", second).ok);
    EXPECT_EQ(testing::readAll(cache_.find(key_).module->fd.get()), "second");

    // Another name: the slot ends with that module alone.
    ASSERT_TRUE(cache_.insert(key_, "new.ko", first).ok);
    CacheLookup hit = cache_.find(key_);
    ASSERT_TRUE(hit.module.has_value());
    EXPECT_EQ(hit.module->name, "new.ko");
    EXPECT_EQ(testing::readAll(hit.module->fd.get()), "first");
    std::string slot = cache_.slotPath(key_);
    // slotPath gives the slot directory for a key without inserting; the old name must be gone
    // from it.
    EXPECT_FALSE(ScratchDir::exists(slot + "/old.ko"));
}

TEST_F(ModuleCacheTest, FailedInsertLeavesNothing) {
    CacheInsert missing = cache_.insert(key_, "m.ko", dir_ / "no-such.ko");
    EXPECT_FALSE(missing.ok);
    // The error names the source path and includes the system's text for the failed open.
    EXPECT_NE(missing.error.find(dir_ / "no-such.ko"), std::string::npos) << missing.error;
    EXPECT_NE(missing.error.find("No such file or directory"), std::string::npos) << missing.error;

    CacheInsert directory = cache_.insert(key_, "m.ko", dir_.path());
    EXPECT_FALSE(directory.ok);

    std::string source = dir_.write("m.ko", "m");
    // A name with a path part and a key with module type 7 are both refused, and the find below
    // shows that none of the failed inserts left a module behind.
    EXPECT_FALSE(cache_.insert(key_, "../m.ko", source).ok);
    EXPECT_FALSE(cache_.insert({key_.kernelMd5, 7, 0}, "m.ko", source).ok);
    EXPECT_FALSE(cache_.find(key_).module.has_value());
}

TEST_F(ModuleCacheTest, InProgressInsertsAreInvisible) {
    // What an interrupted insert leaves behind is never served.
    dir_.write("cache/" + key_.kernelMd5 + "/3-0/.insert.a1b2c3", "half a mod");
    EXPECT_FALSE(cache_.find(key_).module.has_value());
    std::string source = dir_.write("m.ko", "whole module");
    ASSERT_TRUE(cache_.insert(key_, "m.ko", source).ok);
    EXPECT_EQ(testing::readAll(cache_.find(key_).module->fd.get()), "whole module");
}

TEST_F(ModuleCacheTest, ConcurrentInsertsAndLookups) {
    // Two modules of different names and sizes; writers keep swapping them
    // while readers look. Every hit must be one module whole, and once a
    // module is in, a lookup never misses.
    const std::string a(200000, 'a');
    const std::string b(70000, 'b');
    std::string sourceA = dir_.write("a.ko", a);
    std::string sourceB = dir_.write("b.ko", b);
    ASSERT_TRUE(cache_.insert(key_, "a.ko", sourceA).ok);

    // Readers loop while any writer is still running, so every lookup happens while the slot holds
    // one module or another.
    std::atomic<int> writersLeft{3};
    std::atomic<int> failures{0};
    std::atomic<int> misses{0};
    std::atomic<int> lookups{0};
    // Everyone starts together, so lookups and inserts really overlap.
    std::atomic<int> waiting{6};
    auto startTogether = [&] {
        --waiting;
        while (waiting > 0) {
            std::this_thread::yield();
        }
    };
    std::vector<std::thread> threads;
    for (int w = 0; w < 3; ++w) {
        threads.emplace_back([&, w] {
            startTogether();
            for (int i = 0; i < 15; ++i) {
                // (i + w) % 2 alternates the names: writer 0 begins with a.ko and writer 1 with
                // b.ko, so different writers also swap against each other.
                bool useA = (i + w) % 2 == 0;
                if (!cache_.insert(key_, useA ? "a.ko" : "b.ko", useA ? sourceA : sourceB).ok) {
                    ++failures;
                }
            }
            --writersLeft;
        });
    }
    for (int r = 0; r < 3; ++r) {
        threads.emplace_back([&] {
            startTogether();
            // lookups < 10 guarantees a minimum number of lookups even when the writers finish
            // before the readers start looping.
            while (writersLeft > 0 || lookups < 10) {
                CacheLookup hit = cache_.find(key_);
                ++lookups;
                if (!hit.module) {
                    ++misses;
                    continue;
                }
                std::string bytes = testing::readAll(hit.module->fd.get());
                // A hit is whole only if its name matches its bytes. The other module's bytes, or
                // a mix, count as a failure, and so does a size that differs from the bytes read.
                bool whole = (hit.module->name == "a.ko" && bytes == a) ||
                             (hit.module->name == "b.ko" && bytes == b);
                if (!whole || bytes.size() != hit.module->size) {
                    ++failures;
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(failures, 0) << "inserts that failed or hits that were not one module whole";
    EXPECT_EQ(misses, 0) << "lookups that found the slot empty";
    EXPECT_GE(lookups, 10);
    // One module left in the slot, and no temporary files.
    std::vector<std::string> names;
    UniqueDir slot(::opendir(cache_.slotPath(key_).c_str()));
    while (struct dirent* entry = ::readdir(slot.get())) {
        // The filter keeps names not starting with '.' plus any leftover ".insert" files, and
        // skips "." and "..". A count of 1 therefore means one module and no temporary files.
        if (entry->d_name[0] != '.' || std::string_view(entry->d_name).starts_with(".insert")) {
            names.push_back(entry->d_name);
        }
    }
    EXPECT_EQ(names.size(), 1u);
}

}  // namespace
}  // namespace keldra::service
