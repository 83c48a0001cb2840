#include "sql/drivers/drivers.hpp"
namespace lumio::sql::drivers {
Result<std::unique_ptr<Connector>> open_postgres(std::string_view) { return fail(ErrorKind::Invalid, "postgres: not built yet"); }
}
