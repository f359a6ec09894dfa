namespace vtr::json {}
