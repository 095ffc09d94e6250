// Handing the head of a queue of orders to an agent's poll.
//
// An order whose answer never reached the agent goes back to the head of its
// queue for the next poll: the route failed, or the agent hung up before the
// answer was finished (say on its poll time-out while the route was still
// signing and sealing). Without that the order is gone, though the agent
// never saw it.

// Takes the head of `queue` and answers build(order)'s reply, which carries
// the re-offer for the pipeline (onUndelivered); null when the queue is
// empty. undo() runs before a re-offer, to forget what handing the order out
// recorded.
export async function offerHead(queue, build, undo = () => {}) {
  if (queue.length === 0) return null;
  const order = queue.shift();
  const offerAgain = () => {
    undo();
    queue.unshift(order);
  };
  try {
    return { ...(await build(order)), onUndelivered: offerAgain };
  } catch (e) {
    offerAgain();
    throw e;
  }
}
