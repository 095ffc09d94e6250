// Gateway health: GET {origin}/health. Scripts make it fail with a status,
// another body or a dropped connection.

export default function register(router) {
  router.get("/health", () => ({ status: 200, json: { status: "ok", role: "gateway" } }));
}
