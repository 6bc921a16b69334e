#pragma once
// What follows when the models arrive while the program runs: media that failed only because a
// model was missing are queued again.
namespace larkmoor::library {

// Queues again every media whose failure was a missing model; returns how many.
int requeue_media_that_waited_for_models();

}  // namespace larkmoor::library
