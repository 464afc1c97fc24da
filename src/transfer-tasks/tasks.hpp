#pragma once
// The remote providers' download and upload tasks, with their notices on standard error. No route starts
// a transfer, so the server does not link them; a program that wants transfers calls install() first.
#include <string>

#include "virtualfs/transfers.hpp"

namespace virtualfs::transfers {

// Writes the chunks to "<target>.part" and moves it over the target only after the end marker. A
// failure text, a channel closed early or a write failure removes the part file and leaves the target.
common::Task<TextResult<>> write_chunks(std::string target, ChunkReceiver chunks);

// The download task: writer and downloader joined by a channel of 100 chunks, then one notice; a
// whole file is opened with the desktop's program.
common::Task<void> run_download(DownloadJob job);

// The upload task: the work, then an error notice on failure; nothing on success.
common::Task<void> run_upload(UploadWork work);

}  // namespace virtualfs::transfers

namespace transfer_tasks {

// Has start_download and start_upload run the tasks above as detached tasks on the main runtime.
void install();

}  // namespace transfer_tasks
