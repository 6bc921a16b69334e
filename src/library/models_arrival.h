#pragma once
// Media that waited for the models: queued again when the models arrive while the program runs,
// and, from the time before waiting was a state of its own, taken back from failure at start.
namespace larkmoor::library {

// Queues again every media the worker set aside for want of the picture model, and every media
// whose recorded failure was a missing model; returns how many.
int requeue_media_that_waited_for_models();

// At start, before unfinished work is resumed: media whose recorded failure was a missing model
// become pending with no failure (the resume queues them). Returns how many; nothing changes in
// a database file found damaged.
int pend_media_that_failed_for_models();

}  // namespace larkmoor::library
