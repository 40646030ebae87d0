// Helpers for the legacy photon-file tests: temporary files, raw SQLite
// access to build version-0 and version-1 files, and LZO1X-1 compression
// (the LZO library is used only here, to make inputs for our decoder).
#pragma once

#include <gtest/gtest.h>
#include <lzo/lzo1x.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace rux_test {

// A fresh directory, removed with its files at the end of the scope.
class TempDir {
 public:
  TempDir() {
    char pattern[] = "/tmp/rux_test_XXXXXX";
    path_ = mkdtemp(pattern);
  }
  ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline std::string Compress(const std::string& data) {
  static bool initialized = lzo_init() == LZO_E_OK;
  EXPECT_TRUE(initialized);
  std::vector<unsigned char> work(LZO1X_1_MEM_COMPRESS);
  std::string out(data.size() + data.size() / 16 + 64 + 3, '\0');
  lzo_uint length = out.size();
  EXPECT_EQ(lzo1x_1_compress(reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                             reinterpret_cast<unsigned char*>(out.data()), &length, work.data()),
            LZO_E_OK);
  out.resize(length);
  return out;
}

// Bytes that compress to a useful degree: runs and small numbers mixed with noise.
inline std::string PhotonLikeBytes(size_t size, uint32_t seed) {
  std::mt19937 random(seed);
  std::string out(size, '\0');
  for (size_t i = 0; i < size; ++i)
    out[i] = static_cast<char>(random() % 4 == 0 ? random() : (i / 7) % 13);
  return out;
}

// Planes -> elements, the inverse of the de-shuffle under test.
inline std::string ToPlanes(const std::string& data, size_t planes) {
  std::string out = data;
  if (planes == 0) return out;
  const size_t m = data.size() / planes;
  for (size_t i = 0; i < m; ++i)
    for (size_t r = 0; r < planes; ++r) out[r * m + i] = data[planes * i + r];
  return out;
}

inline void PutU16(std::string* out, uint16_t value) {
  out->push_back(static_cast<char>(value & 0xff));
  out->push_back(static_cast<char>(value >> 8));
}

// A TLZO container of `data` cut into chunks of `chunk_size` bytes.
inline std::string MakeTLZO(const std::string& data, size_t chunk_size, uint16_t planes) {
  std::string out("TLZO", 4);
  std::vector<std::string> chunks;
  for (size_t at = 0; at < data.size(); at += chunk_size)
    chunks.push_back(data.substr(at, chunk_size));
  PutU16(&out, static_cast<uint16_t>(chunks.size()));
  PutU16(&out, planes);
  for (const std::string& chunk : chunks) {
    const size_t chunk_planes = chunk.size() == 49152 || chunk.size() == 16384 ? 16 : planes;
    const std::string compressed = Compress(ToPlanes(chunk, chunk_planes));
    PutU16(&out, static_cast<uint16_t>(chunk.size()));
    PutU16(&out, static_cast<uint16_t>(compressed.size()));
    out += compressed;
  }
  return out;
}

inline std::string Utf16(const std::string& text) {
  std::string out;
  for (char c : text) {
    out.push_back(c);
    out.push_back('\0');
  }
  return out;
}

// Raw SQLite access for building legacy files.
class Sql {
 public:
  explicit Sql(const std::string& path) {
    EXPECT_EQ(sqlite3_open(path.c_str(), &db_), SQLITE_OK);
    Exec("PRAGMA synchronous = OFF");  // test files need no durability
  }
  ~Sql() { sqlite3_close(db_); }

  void Exec(const std::string& sql) {
    char* error = nullptr;
    EXPECT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK)
        << sql << ": " << (error ? error : "");
    sqlite3_free(error);
  }

  // Runs `sql` with the given values bound to ?1, ?2, ... (blobs or integers).
  struct Value {
    Value(int64_t i) : is_blob(false), integer(i) {}
    Value(std::string b) : is_blob(true), blob(std::move(b)) {}
    bool is_blob;
    int64_t integer = 0;
    std::string blob;
  };
  void Run(const std::string& sql, const std::vector<Value>& values) {
    sqlite3_stmt* statement = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr), SQLITE_OK) << sql;
    for (size_t i = 0; i < values.size(); ++i) {
      const int index = static_cast<int>(i + 1);
      if (values[i].is_blob)
        sqlite3_bind_blob(statement, index, values[i].blob.data(),
                          static_cast<int>(values[i].blob.size()), SQLITE_TRANSIENT);
      else
        sqlite3_bind_int64(statement, index, values[i].integer);
    }
    EXPECT_EQ(sqlite3_step(statement), SQLITE_DONE) << sql;
    sqlite3_finalize(statement);
  }

 private:
  sqlite3* db_ = nullptr;
};

// Version 0: rux_info key-value pairs, rux_data streams, rux_data_blobs pages
// (each an LZO1X stream of 4 byte planes of one 1 MiB page).
class V0Builder {
 public:
  explicit V0Builder(const std::string& path) : sql_(path) {
    sql_.Exec("CREATE TABLE rux_info(key BLOB, value BLOB)");
    sql_.Exec("CREATE TABLE rux_data(Id INTEGER PRIMARY KEY, Name TEXT, Fork TEXT)");
    sql_.Exec("CREATE TABLE rux_data_blobs(id INTEGER PRIMARY KEY, tag INTEGER, value BLOB)");
  }
  void Info(const std::string& key, const std::string& value) {
    sql_.Run("INSERT INTO rux_info VALUES(?1, ?2)", {key, value});
  }
  // A stream named name:fork whose content is `data`, cut into 1 MiB pages.
  int64_t Stream(const std::string& name, const std::string& fork, const std::string& data) {
    const int64_t id = ++streams_;
    sql_.Run("INSERT INTO rux_data(Id, Name, Fork) VALUES(?1, ?2, ?3)", {id, name, fork});
    for (size_t at = 0; at < data.size(); at += kPage) {
      std::string page = data.substr(at, kPage);
      page.resize(kPage);
      RawPage(id, Compress(ToPlanes(page, 4)));
    }
    return id;
  }
  void RawPage(int64_t stream, const std::string& stored) {
    sql_.Run("INSERT INTO rux_data_blobs(tag, value) VALUES(?1, ?2)", {stream, stored});
  }
  Sql& sql() { return sql_; }
  static constexpr size_t kPage = 1048576;

 private:
  Sql sql_;
  int64_t streams_ = 0;
};

// Version 1: rux_kv (TLZO values), rux_lists streams, rux_lists_data pages of
// 65536 bytes as TLZO containers.
class V1Builder {
 public:
  explicit V1Builder(const std::string& path) : sql_(path) {
    sql_.Exec("CREATE TABLE rux_kv(key BLOB, value BLOB)");
    sql_.Exec("CREATE TABLE rux_lists(id INTEGER PRIMARY KEY, name BLOB)");
    sql_.Exec("CREATE TABLE rux_lists_data(id INTEGER PRIMARY KEY, list_id INTEGER, data BLOB)");
  }
  void Kv(const std::string& key, const std::string& value) {
    sql_.Run("INSERT INTO rux_kv VALUES(?1, ?2)", {key, MakeTLZO(value, 16384, 4)});
  }
  int64_t Stream(const std::string& stored_name, const std::string& data) {
    const int64_t id = ++streams_;
    sql_.Run("INSERT INTO rux_lists(id, name) VALUES(?1, ?2)", {id, stored_name});
    for (size_t at = 0; at < data.size(); at += kPage)
      RawPage(id, MakeTLZO(data.substr(at, kPage), 49152, 4));
    return id;
  }
  void RawPage(int64_t stream, const std::string& stored) {
    sql_.Run("INSERT INTO rux_lists_data(list_id, data) VALUES(?1, ?2)", {stream, stored});
  }
  Sql& sql() { return sql_; }
  static constexpr size_t kPage = 65536;

 private:
  Sql sql_;
  int64_t streams_ = 0;
};

}  // namespace rux_test
