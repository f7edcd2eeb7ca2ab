#pragma once

// WebDAV (RFC 4918, classes 1 and 2) without the HTTP: the parsers of its
// request bodies and headers, the writers of its answers, the dead
// properties in extended attributes and the lock table. Nothing here reads a
// socket or knows a request; the HTTP layer calls these per method:
//
//   OPTIONS    answer "DAV: 1, 2", "MS-Author-Via: DAV" and Allow.
//   PROPFIND   Depth (ParseDepth; absent = infinity, which is refused: 403
//              with WriteError("propfind-finite-depth")), the body
//              (ParsePropfind: 400/413 from BodyError). Per resource, live
//              properties from stat/statvfs, dead ones from
//              ListDeadProperties/LoadDeadProperty, lockdiscovery from
//              LockTable::Covering + LockDiscoveryMarkup; missing ones go in
//              a 404 Propstat. Answer 207 with WriteMultistatus.
//   PROPPATCH  ParseProppatch; check locks (below); apply the ops in order on
//              the opened file with StoreDeadProperty / RemoveDeadProperty.
//              All or nothing: on the first failure undo what was done, and
//              answer that property's status (403 for a live property with
//              cannot-modify-protected-property, 507 for ENOSPC/E2BIG, 403
//              or 507 for IsUnsupported) and 424 for the others, in a 207.
//   LOCK       with a body: ParseLock, Depth (0 or infinity; default
//              infinity), ParseTimeout (a value it cannot read: the
//              default timeout), LockTable::Acquire (kConflict: 423
//              with no-conflicting-lock; kFull: 503); a missing resource is
//              created empty (201), else 200. Without a body: a refresh with
//              the If header's token, LockTable::Refresh (kNoSuchLock: 412).
//              Answer LockAnswer, with "Lock-Token: <token>" on creation.
//   UNLOCK     ParseLockToken, LockTable::Release (kNoSuchLock: 409 with
//              lock-token-matches-request-uri), 204.
//   PUT, DELETE, MKCOL, PROPPATCH, and COPY/MOVE at the destination (MOVE
//              at the source too): ParseIfHeader (400 when it fails; any
//              method with an If header evaluates it); when present, EvaluateIf
//              must hold (else 412), and LockTable::Unsubmitted(path, tree,
//              SubmittedTokens(...)) must be empty (else 423 with
//              WriteError("lock-token-submitted", their paths)); a request
//              that adds or removes a member checks the parent the same way
//              (tree false), since a collection's lock guards its members'
//              names. After a DELETE or MOVE, LockTable::Forget on the source.
//   COPY, MOVE ParseDestination (400 when it fails); the caller refuses
//              another host (502), a path not beneath its root (403), and
//              cleans the path as any request path. ParseOverwrite (default
//              T; F and an existing target: 412). Depth: infinity (default)
//              or 0 for COPY of a collection. CopyDeadProperties for each
//              file copied; a MOVE keeps them by itself (rename).
//              Failures within a tree: 207 with a ResponseOut per failed member.
//
// Bodies are read by the caller up to kMaxBodyBytes (one more byte is 413).

#include "dav/dav_headers.h"
#include "dav/dead_properties.h"
#include "dav/destination.h"
#include "dav/if_header.h"
#include "dav/lock_discovery.h"
#include "dav/lock_table.h"
#include "dav/multistatus.h"
#include "dav/request_bodies.h"
#include "dav/xml_tree.h"
