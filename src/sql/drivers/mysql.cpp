#include "sql/drivers/drivers.hpp"
namespace lumio::sql::drivers {
Result<std::unique_ptr<Connector>> open_mysql(std::string_view) { return fail(ErrorKind::Invalid, "mysql: not built yet"); }
}
