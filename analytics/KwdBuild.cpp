/*
 * Builds the database options from the descriptor: both files lie in the documents folder, and
 * olderPath stays unset when the build names no older file.
 */
#include "analytics/KwdBuild.h"

#include "platform/fs/AppFolders.h"
#include "platform/sqlite/SharedDatabase.h"

std::shared_ptr<platform::SharedDatabase> KwdBuild::database() const {
  const auto folder = platform::AppFolders::documents();
  platform::SharedDatabase::Options options{folder / databaseFile, lockName, std::nullopt};
  if (olderDatabaseFile != nullptr) options.olderPath = folder / olderDatabaseFile;
  return platform::SharedDatabase::forFile(options);
}
