#pragma once

#include <functional>
#include <string>

#include "httpd/core/request.h"

namespace httpd {

// A file-system call on a file system that other machines share (network,
// cluster, FUSE: OnSharedFileSystem) waits for their server, and for good
// while that server is gone. On a serving loop such a call would stall every
// connection of the loop, and the kernel goes on handing the loop new ones.
// So once the process has come across such a file system where it serves,
// the stats and opens of the file server and of the directory-page test, and
// the first read of a file, are made on the blocking lane (RunOffLoop): a hung
// mount stalls the requests that touch it, not the loop. Local file systems
// pay no hop.
//
// What is learnt is process-wide and never forgotten (a mount that answered
// once can hang later): SharedFileSystemsInUse is read by every loop.

// SharedFileSystemsInUse says whether a shared file system has been noted.
bool SharedFileSystemsInUse();
// NoteSharedFileSystem notes that a file served, or a directory listed, lies
// on a shared file system.
void NoteSharedFileSystem();
// NoteServedRoot notes root's file system if it is shared (statfs), so that
// the first requests already leave the loop. Call it where the tree is set
// up, before serving: the call itself may wait for the file system.
void NoteServedRoot(const std::string& root);

// RunFileSystemCall runs call, a file-system call that gives 0 or an errno,
// for request r: on the blocking lane when offLoop, on the calling thread
// otherwise. As with RunOffLoop, call must own everything it touches (it can
// outlive a connection that breaks off) and hands its results over through
// what it owns.
int RunFileSystemCall(const Request& r, bool offLoop, std::function<int()> call);

}  // namespace httpd
