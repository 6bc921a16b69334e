#pragma once
// Start-up recovery: the queue and the import threads live only in memory, the database
// remembers what was going on. Turns that memory back into work once per start.
namespace larkmoor::app_core {

// Runs the steps below in order (pending rows and indexed rows waiting to be indexed again are
// queued between the second and the third); no row is queued twice.
void _resume_pending_indexing();
// A media whose indexing started this many times without ending took the program down with it.
inline constexpr int MAX_INDEXING_ATTEMPTS = 2;

// Media still "indexing" that reached MAX_INDEXING_ATTEMPTS become failed with INDEXING_CRASHED
// instead of being resumed; returns how many.
int _fail_media_that_ended_the_program();
// Jobs still "scanning" become failed with JOB_INTERRUPTED.
void _fail_interrupted_import_jobs();
// Rows failed with a recoverable code whose source reads again become pending and are queued;
// returns how many.
int _requeue_recoverable_errors();

}  // namespace larkmoor::app_core
